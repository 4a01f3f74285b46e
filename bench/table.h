// The benchmark's one result: a Markdown table of measurement, figure, goal
// and whether the goal was met, ready to paste into a README.
#ifndef ZORVIK_BENCH_TABLE_H
#define ZORVIK_BENCH_TABLE_H

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

// kUndecided: too few pairs, at the spread seen, to call it either way.
enum class Goal { kNone, kMet, kNotMet, kUndecided };

inline Goal GoalIf(bool met) { return met ? Goal::kMet : Goal::kNotMet; }

class Table {
 public:
  void Add(std::string measurement, std::string figure, std::string goal = "",
           Goal met = Goal::kNone) {
    if (goal.empty()) goal = "–";
    const char* verdict = met == Goal::kNone        ? "–"
                          : met == Goal::kMet       ? "met"
                          : met == Goal::kUndecided ? "undecided"
                                                    : "**not met**";
    rows_.push_back({std::move(measurement), std::move(figure), std::move(goal), verdict});
  }

  void Print(FILE* out) const {
    std::vector<std::vector<std::string>> all = {{"Measurement", "Figure", "Goal", "Met"}};
    all.insert(all.end(), rows_.begin(), rows_.end());
    size_t width[4] = {};
    for (const auto& row : all) {
      for (int i = 0; i < 4; ++i) width[i] = std::max(width[i], Length(row[i]));
    }
    for (size_t r = 0; r < all.size(); ++r) {
      for (int i = 0; i < 4; ++i) {
        const int padding = static_cast<int>(width[i] - Length(all[r][i]));
        fprintf(out, "| %s%*s ", all[r][i].c_str(), padding, "");
      }
      fprintf(out, "|\n");
      if (r == 0) {
        for (int i = 0; i < 4; ++i) fprintf(out, "|%s", std::string(width[i] + 2, '-').c_str());
        fprintf(out, "|\n");
      }
    }
  }

 private:
  // Characters as shown: UTF-8 continuation bytes take no column.
  static size_t Length(const std::string& text) {
    size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
  }

  std::vector<std::vector<std::string>> rows_;
};

#endif  // ZORVIK_BENCH_TABLE_H
