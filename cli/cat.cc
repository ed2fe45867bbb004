// SPDX-License-Identifier: MIT
// cat: each FILE to standard output, through the helper, with cat's options over the bytes.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "args.h"
#include "commands.h"
#include "diagnostics.h"
#include "quote.h"
#include "stream.h"

namespace zfa::cli {
namespace {

// What cat's options ask of the bytes: line numbers (-n, -b), squeezed empty lines (-s), '$' at
// line ends (-E, with ^M for a carriage return before it), ^I for tabs (-T) and ^X / M-X for
// other unprintable bytes (-v); and the files, "-" for standard input.
struct CatOptions {
  bool number = false, nonblank = false, squeeze = false, ends = false, tabs = false,
       nonprinting = false;
  std::vector<std::string> files;
};

CatOptions read_options(const Args& args) {
  CatOptions o;
  for (const auto& [key, value] : args.options) {
    switch (key) {
      case 'A':
        o.nonprinting = o.ends = o.tabs = true;
        break;
      case 'b':
        o.number = o.nonblank = true;
        break;
      case 'e':
        o.nonprinting = o.ends = true;
        break;
      case 'E':
        o.ends = true;
        break;
      case 'n':
        o.number = true;
        break;
      case 's':
        o.squeeze = true;
        break;
      case 't':
        o.nonprinting = o.tabs = true;
        break;
      case 'T':
        o.tabs = true;
        break;
      case 'v':
        o.nonprinting = true;
        break;
    }
  }
  o.files = args.operands;
  if (o.files.empty()) o.files.push_back("-");
  return o;
}

// What cat's options make of the bytes it copies. The state runs on from one chunk and one file
// to the next, as cat's does.
class CatFilter {
 public:
  explicit CatFilter(const CatOptions& o)
      : number_(o.number),
        nonblank_(o.nonblank),
        squeeze_(o.squeeze),
        ends_(o.ends),
        tabs_(o.tabs),
        nonprinting_(o.nonprinting) {}
  // Whether any option changes the bytes; when not, they are copied as they are.
  bool active() const;
  // The output for the next bytes of input.
  std::string apply(std::string_view in);
  // What is still held back once the input has ended.
  std::string finish();

 private:
  void put_number(std::string& out);
  void put_byte(std::string& out, unsigned char c) const;

  bool number_, nonblank_, squeeze_, ends_, tabs_, nonprinting_;
  bool held_return_ = false;  // a carriage return, shown as ^M if a newline follows (-E)
  int newlines_ = 0;
  unsigned long long line_ = 0;
};

bool CatFilter::active() const {
  return number_ || squeeze_ || ends_ || tabs_ || nonprinting_;
}

void CatFilter::put_number(std::string& out) {
  char text[32];
  std::snprintf(text, sizeof text, "%6llu\t", ++line_);
  out += text;
}

void CatFilter::put_byte(std::string& out, unsigned char c) const {
  if (c == '\t') {
    out += tabs_ ? "^I" : "\t";
    return;
  }
  if (!nonprinting_) {
    out += static_cast<char>(c);
    return;
  }
  if (c >= 128) {
    out += "M-";
    c = static_cast<unsigned char>(c - 128);
  }
  if (c < 32) {
    out += '^';
    out += static_cast<char>(c + 64);
  } else if (c == 127) {
    out += "^?";
  } else {
    out += static_cast<char>(c);
  }
}

std::string CatFilter::apply(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 4 + 16);
  for (char ch : in) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (held_return_) {
      held_return_ = false;
      out += c == '\n' ? "^M" : "\r";
    }
    if (c == '\n') {
      // newlines_: -1 inside a line, else how many line ends in a row (at most 2).
      if (++newlines_ > 0) {
        if (newlines_ >= 2) {
          newlines_ = 2;
          if (squeeze_) continue;  // a second empty line in a row
        }
        if (number_ && !nonblank_) put_number(out);
      }
      if (ends_) out += '$';
      out += '\n';
      continue;
    }
    if (newlines_ >= 0 && number_) put_number(out);
    newlines_ = -1;
    // -E shows a carriage return that ends a line as ^M, as cat does (also without -v): it
    // waits for the next byte, which may come in the next chunk or the next file.
    if (c == '\r' && ends_ && !nonprinting_) {
      held_return_ = true;
      continue;
    }
    put_byte(out, c);
  }
  return out;
}

std::string CatFilter::finish() {
  const bool held = held_return_;
  held_return_ = false;
  return held ? "\r" : "";
}

// cat's output: through its options' filter when any is given.
bool cat_write(CatFilter* filter, std::string_view data) {
  return filter == nullptr ? write_out(data) : write_out(filter->apply(data));
}

// cat's own standard input, copied to standard output.
int cat_local_input(CatFilter* filter) {
  const LocalRead read = read_local(
      STDIN_FILENO, 1 << 16, [&](std::string_view chunk) { return cat_write(filter, chunk); });
  if (read.how == LocalRead::failed) return complain("-", read.error);
  return read.how == LocalRead::ended ? 0 : -1;
}

// One file to standard output: 0, 1 after a failure of this file, -1 when the output failed.
// The data goes out as it arrives, through the library's pipelined reads (spliced from the reply
// pipe to the output where the two allow it), with pauses tolerated: whatever reads the output
// may stop for as long as it likes. The progress bar and cat's options need the data in hand:
// with either, the data comes a slice at a time instead.
int cat_one(Helper& helper, const std::string& path, CatFilter* filter) {
  Status opened = helper.open(path, O_RDONLY);
  if (opened.result < 0) return complain(quote(path, false), opened.error);
  StatReply st = helper.fstat();
  std::optional<uint64_t> size;
  if (st.result == 0 && S_ISREG(st.st.st_mode)) size = static_cast<uint64_t>(st.st.st_size);
  TransferBar progress(size, false);
  helper.set_tolerate_pauses(true);
  if (!output_written()) return -1;  // what stdio holds goes first
  Status read;
  try {
    if (progress.shown() || filter != nullptr) {
      read = helper.read_file([&](std::string_view piece) {
        if (!cat_write(filter, piece)) throw std::system_error(EIO, std::generic_category());
        progress.advance(piece.size());
      });
    } else {
      read = helper.read_file(STDOUT_FILENO);
    }
  } catch (const std::system_error& e) {
    // The conversation ended with the read: nothing more goes to this helper.
    if (e.code().value() != EIO) write_failed(e.code().value());
    return -1;
  }
  const int status = read.result < 0 ? complain(quote(path, false), read.error) : 0;
  helper.close();
  return status;
}

int run_cat(Session& s, const Command& c, const Args& args) {
  const CatOptions options = read_options(args);
  CatFilter changed(options);
  CatFilter* filter = changed.active() ? &changed : nullptr;
  int status = 0;
  for (const auto& path : options.files) {
    if (path == "-" && !standard_input_free(s, c)) return 1;
    int r = path == "-" ? cat_local_input(filter) : cat_one(*s.helper, path, filter);
    if (r < 0) return 1;
    if (r != 0) status = 1;
  }
  if (filter != nullptr && !write_out(filter->finish())) return 1;
  return status;
}

constexpr OptionSpec kCatOptions[] = {
    {'A', "show-all", nullptr, "equivalent to -vET"},
    {'b', "number-nonblank", nullptr, "number nonempty output lines, overrides -n"},
    {'e', nullptr, nullptr, "equivalent to -vE"},
    {'E', "show-ends", nullptr, "display $ at end of each line"},
    {'n', "number", nullptr, "number all output lines"},
    {'s', "squeeze-blank", nullptr, "suppress repeated empty output lines"},
    {'t', nullptr, nullptr, "equivalent to -vT"},
    {'T', "show-tabs", nullptr, "display TAB characters as ^I"},
    {'u', nullptr, nullptr, "(ignored)"},
    {'v', "show-nonprinting", nullptr, "use ^ and M- notation, except for LFD and TAB"},
};
// cat's long options in the order of its own table, which its ambiguities list them in.
constexpr const char* kCatNames =
    "number-nonblank number squeeze-blank show-nonprinting show-ends show-tabs show-all help "
    "version";
}  // namespace

const Command cat_command = {
    .name = "cat",
    .usage = "[OPTION]... [FILE]...",
    .summary = "Write each FILE to standard output; - or none: standard input.",
    .options = kCatOptions,
    .run = run_cat,
    .namesake_options = kCatNames};

}  // namespace zfa::cli
