// SPDX-License-Identifier: MIT
// The table and the JSON document.
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>

#include "bench.h"

namespace bench {

namespace {

// How many times better the helper does than the reference: for rates helper ÷ reference, for
// times and sizes reference ÷ helper. Goals are stated on this ratio.
double ratio(const Figure& f, const Comparison& r) {
  // Without a usable value on both sides there is no ratio. A zero counts as unusable, which also
  // keeps the division from giving infinity.
  if (std::isnan(f.value) || std::isnan(r.value) || r.value == 0 || f.value == 0) return NAN;
  // Either way, above 1 means the helper is better: 200 req/s against 100 gives 2, and so does 50
  // us against 100 us.
  return f.higher_is_better ? f.value / r.value : r.value / f.value;
}

std::string number(double v) {
  if (std::isnan(v)) return "-";
  char b[32];
  if (std::fabs(v) >= 100)
    std::snprintf(b, sizeof b, "%.0f", v);
  else if (std::fabs(v) >= 10)
    std::snprintf(b, sizeof b, "%.1f", v);
  else
    std::snprintf(b, sizeof b, "%.2f", v);
  return b;
}

// JSON has no NaN, so a missing value becomes null. Large numbers may come out with an exponent,
// such as 1.23457e+07, which JSON accepts.
std::string json_number(double v) {
  if (std::isnan(v)) return "null";
  char b[32];
  std::snprintf(b, sizeof b, "%.6g", v);
  return b;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    // The backslash is added to the output only, never looked at again, so it isn't escaped in
    // turn: a"b becomes "a\"b".
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

// The comparison uses the unrounded ratio, so 1.996 against a goal of 2 is MISSED although the
// ratio column shows 2.00. A comparison without a goal gives an empty text.
std::string verdict(const Figure& f, const Comparison& r) {
  if (!r.goal) return "";
  double q = ratio(f, r);
  std::string g = ">= " + number(*r.goal);
  // Tested first because NaN >= goal is false, and a figure that was not measured would otherwise
  // read as MISSED.
  if (std::isnan(q)) return g + " (not measured)";
  return g + (q >= *r.goal ? " met" : " MISSED");
}

std::string now_utc() {
  std::time_t t = std::time(nullptr);
  char b[64];
  std::strftime(b, sizeof b, "%Y-%m-%d %H:%M UTC", std::gmtime(&t));
  return b;
}

}  // namespace

namespace {

void print_wide(const Config& c, const Figures& figures) {
  // Under the same placement the parent's processor is printed for both, since c.server_cpu may
  // still hold the one meant for split.
  std::printf("zfa-bench, %s: placement %s (parent cpu %d, server cpu %d), %d repetitions, in %s\n",
              now_utc().c_str(), placement_name(c.placement), c.parent_cpu,
              c.placement == Placement::same ? c.parent_cpu : c.server_cpu, c.reps, c.dir.c_str());
  std::printf("%-12s %-48s %10s %-9s %7s %7s  %-44s %10s %6s  %s\n", "group", "figure", "value",
              "unit", "p50 us", "p99 us", "reference", "ref value", "ratio", "goal");
  std::string last_group;
  for (const Figure& f : figures) {
    // The group's name appears only on the first of its consecutive figures. Compare before
    // last_group is updated, or every name would be blank.
    std::string group = f.group == last_group ? "" : f.group;
    last_group = f.group;
    std::string p50 = f.p50_us ? number(*f.p50_us) : "";
    std::string p99 = f.p99_us ? number(*f.p99_us) : "";
    // A figure without references stops after the latency columns, where the longer format would
    // only add padding.
    if (f.against.empty()) {
      std::printf("%-12s %-48s %10s %-9s %7s %7s\n", group.c_str(), f.name.c_str(),
                  number(f.value).c_str(), f.unit.c_str(), p50.c_str(), p99.c_str());
      continue;
    }
    // The figure's own columns are filled on its first reference and left blank on the others, so
    // one figure with three references takes three rows.
    bool first = true;
    for (const Comparison& r : f.against) {
      std::printf("%-12s %-48s %10s %-9s %7s %7s  %-44s %10s %6s  %s\n", first ? group.c_str() : "",
                  first ? f.name.c_str() : "", first ? number(f.value).c_str() : "",
                  first ? f.unit.c_str() : "", first ? p50.c_str() : "", first ? p99.c_str() : "",
                  r.reference.c_str(), number(r.value).c_str(), number(ratio(f, r)).c_str(),
                  verdict(f, r).c_str());
      first = false;
    }
  }
}

// The default layout, within 100 columns: a line per group, a line per figure under it, and
// below each figure a line per reference with its value, the ratio and the goal. A name too long
// for its column gets a line of its own, with its values on the next.
constexpr size_t kNameWidth = 46;

void compact_line(const std::string& label, const std::string& value, const std::string& unit,
                  const std::string& ratio_text, const std::string& rest) {
  std::string name = label;
  // The limit has to agree with the %-46s below. A longer label is printed alone, and the emptied
  // name then leaves the values in their usual columns on the next line.
  if (name.size() > kNameWidth) {
    std::printf("%s\n", name.c_str());
    name.clear();
  }
  char line[256];
  std::snprintf(line, sizeof line, "%-46s %9s %-9s %6s  %s", name.c_str(), value.c_str(),
                unit.c_str(), ratio_text.c_str(), rest.c_str());
  std::string out = line;
  // Removes the padding left by empty columns. For a line of blanks only, find_last_not_of returns
  // npos, and adding 1 wraps to 0, so the whole line is erased.
  out.erase(out.find_last_not_of(' ') + 1);
  std::printf("%s\n", out.c_str());
}

// Empty when neither percentile exists; if just one is missing, a dash stands in for it.
std::string latencies(const Figure& f) {
  if (!f.p50_us && !f.p99_us) return "";
  return "p50 " + (f.p50_us ? number(*f.p50_us) : "-") + ", p99 " +
         (f.p99_us ? number(*f.p99_us) : "-") + " us";
}

void print_compact(const Config& c, const Figures& figures) {
  std::printf("zfa-bench, %s: placement %s (parent cpu %d, server cpu %d), %d repetitions\n",
              now_utc().c_str(), placement_name(c.placement), c.parent_cpu,
              c.placement == Placement::same ? c.parent_cpu : c.server_cpu, c.reps);
  std::printf("scratch files in %s\n", c.dir.c_str());
  // The headings go through the same function as the data, so they stay aligned if the widths
  // change.
  compact_line("figure", "value", "unit", "", "latency");
  compact_line("    against a reference", "its value", "", "ratio", "goal");
  std::string last_group;
  for (const Figure& f : figures) {
    if (f.group != last_group) std::printf("%s\n", f.group.c_str());
    last_group = f.group;
    compact_line("  " + f.name, number(f.value), f.unit, "", latencies(f));
    for (const Comparison& r : f.against) {
      // A reference shares its figure's unit. The indent of four spaces, against two for the
      // figure, shows which figure it belongs to.
      compact_line("    " + r.reference, number(r.value), f.unit, number(ratio(f, r)),
                   verdict(f, r));
    }
  }
}

}  // namespace

void print_table(const Config& c, const Figures& figures) {
  if (c.wide)
    print_wide(c, figures);
  else
    print_compact(c, figures);
  std::printf("\n");
  std::fflush(stdout);  // one placement's table at a time when the output is a file
}

// Explains the words that verdict() prints and the direction that ratio() uses, so a change to
// either needs a change to this text.
void print_legend() {
  std::fputs(
      "How to read the table: each figure is the median of its repetitions (the copies, with cp\n"
      "by turns, of at least 5). The references of a figure are listed below it.\n"
      "ratio: how many times better the helper does than the reference, so above 1 means the\n"
      "  helper is better: the helper's value / the reference's for rates (req/s, MiB/s,\n"
      "  entries/s), the reference's value / the helper's for times (us) and sizes (KiB).\n"
      "goal: the ratio that the figure should reach. \"met\": its ratio reaches the goal.\n"
      "  \"MISSED\": its ratio falls short of the goal (the helper is slower, or larger, than the\n"
      "  goal allows). \"not measured\": one side could not be measured in this run.\n",
      stdout);
  std::fflush(stdout);
}

// Writes all runs as one document, piece by piece, so every bracket opened in a loop is closed at
// the end of the same turn. With no runs, the result is still valid JSON with an empty list.
void print_json(const std::vector<Run>& runs) {
  std::printf("{\"date\": %s, \"runs\": [\n", json_string(now_utc()).c_str());
  for (size_t k = 0; k < runs.size(); ++k) {
    const Config& c = runs[k].config;
    const Figures& figures = runs[k].figures;
    std::printf(
        " {\"placement\": %s, \"parent_cpu\": %d, \"server_cpu\": %d, "
        "\"repetitions\": %d, \"directory\": %s, \"figures\": [\n",
        json_string(placement_name(c.placement)).c_str(), c.parent_cpu,
        c.placement == Placement::same ? c.parent_cpu : c.server_cpu, c.reps,
        json_string(c.dir).c_str());
    for (size_t i = 0; i < figures.size(); ++i) {
      const Figure& f = figures[i];
      std::printf("  {\"group\": %s, \"figure\": %s, \"unit\": %s, \"value\": %s",
                  json_string(f.group).c_str(), json_string(f.name).c_str(),
                  json_string(f.unit).c_str(), json_number(f.value).c_str());
      // The percentile keys are left out when there is no value, whereas a missing `value` or
      // `ratio` is written as null.
      if (f.p50_us) std::printf(", \"p50_us\": %s", json_number(*f.p50_us).c_str());
      if (f.p99_us) std::printf(", \"p99_us\": %s", json_number(*f.p99_us).c_str());
      std::printf(", \"against\": [");
      for (size_t j = 0; j < f.against.size(); ++j) {
        const Comparison& r = f.against[j];
        double q = ratio(f, r);
        std::printf("%s{\"reference\": %s, \"value\": %s, \"ratio\": %s", j ? ", " : "",
                    json_string(r.reference).c_str(), json_number(r.value).c_str(),
                    json_number(q).c_str());
        // Both keys appear only when a goal is set. `met` has three states: null says that no
        // ratio could be formed, which is different from falling short.
        if (r.goal)
          std::printf(", \"goal\": %s, \"met\": %s", json_number(*r.goal).c_str(),
                      std::isnan(q)  ? "null"
                      : q >= *r.goal ? "true"
                                     : "false");
        std::printf("}");
      }
      // A comma follows each element but the last, as JSON allows no trailing one. Writing i + 1 <
      // size() avoids size() - 1, which would wrap around on an empty list.
      std::printf("]}%s\n", i + 1 < figures.size() ? "," : "");
    }
    std::printf(" ]}%s\n", k + 1 < runs.size() ? "," : "");
  }
  std::printf("]}\n");
}

}  // namespace bench
