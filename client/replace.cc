// SPDX-License-Identifier: MIT
// replace_file: new content under a fresh name beside the target, then one rename over it. The
// fresh file is created exclusively, without following a link, and everything after that goes
// through the descriptor that created it; the fresh name is acted on again only to rename it
// into place or to remove it after a failure.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <random>

#include "helper_impl.h"
#include "zfa/client.h"

namespace zfa {

namespace {

using Step = ReplaceReply::Step;

constexpr size_t kNameMax = 255;
constexpr std::string_view kFreshMark = ".zfa-";
constexpr size_t kRandomChars = 6;  // as many as mkstemp fills in

// The fresh name's template beside the target: DIR/.NAME.zfa-XXXXXX, with NAME cut so that the
// whole name stays within a name's longest length.
std::string fresh_template(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? "" : path.substr(0, slash + 1);
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  name = name.substr(0, std::min(name.size(), kNameMax - 1 - kFreshMark.size() - kRandomChars));
  std::string t(dir);
  t.append(".").append(name).append(kFreshMark).append(kRandomChars, 'X');
  return t;
}

// A last component that names no file to replace: none, ".", "..".
bool names_a_file(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return !name.empty() && name != "." && name != "..";
}

// The template's Xs filled in as mkstemp fills them.
std::string filled(std::string name_template) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::uniform_int_distribution<size_t> pick(0, sizeof kChars - 2);
  for (size_t i = name_template.size() - kRandomChars; i < name_template.size(); ++i)
    name_template[i] = kChars[pick(random)];
  return name_template;
}

ReplaceReply failed_at(Step step, const Status& s) {
  ReplaceReply out;
  static_cast<Status&>(out) = s;
  if (out.ok()) out.result = -1;  // a step that did less than asked and said nothing
  if (out.error == 0) out.error = EIO;
  out.failed_step = step;
  return out;
}

}  // namespace

// Durable writes need O_DSYNC on the descriptor, which mkstemp cannot be asked for: the fresh
// file is then opened exclusively by a name of our own making. Its mode is less the helper's
// file-creation mask; when that took bits away, a file made by mkstemp (whose mode is exact) is
// opened a second time with O_DSYNC and taken only if it is the same file.
ReplaceReply Helper::replace_file(std::string_view path, std::string_view data, uint16_t mode,
                                  bool durable) {
  internal::Turn turn(impl_->channel);  // one turn for the calls below, which take it again
  if (!names_a_file(path)) return failed_at(Step::name, Status{-1, path.empty() ? ENOENT : EISDIR});
  const std::string name_template = fresh_template(path);
  const int32_t write_flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_DSYNC;

  ReplaceReply out;
  // Until the rename, a failure closes the fresh file and removes its name.
  auto give_up = [&](Step step, const Status& s) {
    ReplaceReply r = failed_at(step, s);
    r.fresh_name = out.fresh_name;
    close();
    r.fresh_left = !r.fresh_name.empty() && !unlink(r.fresh_name).ok();
    return r;
  };

  bool created = false;
  if (durable) {
    for (int attempt = 0; attempt < 16 && !created; ++attempt) {
      std::string name = filled(name_template);
      Status s = open(name, write_flags | O_CREAT | O_EXCL, mode);
      if (s.result >= 0) {
        out.fresh_name = std::move(name);
        created = true;
      } else if (s.error != EEXIST) {
        return failed_at(Step::create, s);
      }
    }
    if (!created) return failed_at(Step::create, Status{-1, EEXIST});
    StatReply st = fstat();
    if (!st.ok()) return give_up(Step::create, st);
    if ((st.st.st_mode & 07777) != mode) {
      // The mask took bits away: start again with the exact mode of mkstemp.
      close();
      Status removed = unlink(out.fresh_name);
      if (!removed.ok()) {
        ReplaceReply r = failed_at(Step::create, removed);
        r.fresh_name = out.fresh_name;
        r.fresh_left = true;
        return r;
      }
      out.fresh_name.clear();
      created = false;
    }
  }
  if (!created) {
    DataReply made = mkstemp(name_template, mode);
    if (made.result < 0) return failed_at(Step::create, made);
    out.fresh_name = made.data;
    if (made.error != 0) return give_up(Step::create, made);  // the mode could not be set
    if (durable) {
      StatReply first = fstat();
      if (!first.ok()) return give_up(Step::create, first);
      Status reopened = open(out.fresh_name, write_flags);
      if (reopened.result < 0) return give_up(Step::create, reopened);
      StatReply second = fstat();
      if (!second.ok()) return give_up(Step::create, second);
      // Someone who shares the directory swapped the name: not ours to remove either.
      if (second.st.st_dev != first.st.st_dev || second.st.st_ino != first.st.st_ino) {
        close();
        ReplaceReply r = failed_at(Step::create, Status{-1, EEXIST});
        r.fresh_name = out.fresh_name;
        r.fresh_left = true;
        return r;
      }
    }
  }

  for (size_t done = 0; done < data.size();) {
    WriteReply w = write_file(data.substr(done));
    done += w.written;
    if (w.result < 0 || w.error != 0) return give_up(Step::write, w);
    if (w.written == 0) return give_up(Step::write, Status{-1, EIO});
  }
  Status closed = close();
  if (!closed.ok()) return give_up(Step::close, closed);
  Status renamed = rename(out.fresh_name, path);
  if (!renamed.ok()) {
    ReplaceReply r = failed_at(Step::rename, renamed);
    r.fresh_name = out.fresh_name;
    r.fresh_left = !unlink(r.fresh_name).ok();
    return r;
  }
  return out;
}

}  // namespace zfa
