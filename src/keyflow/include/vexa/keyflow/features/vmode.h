// VMode: the text typed after "v" and the candidates it stands for: Chinese
// numerals (plain, financial, digit by digit), Roman numerals, money amounts,
// dates, nine symbol tables, or the value of an arithmetic expression.
//
// Thread safety: none needed; one object per key flow, used on its thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vexa/keyflow/export.h"

namespace vexa::keyflow {

class VEXA_KEYFLOW_EXPORT VMode {
 public:
  // Candidate kinds of the last Decode.
  enum Kind : int32_t {
    kText = 0,        // the typed text is the only candidate
    kNumber = 1,      // number or money forms
    kDate = 2,        // date forms
    kCalculated = 3,  // calculation result
    kIncomplete = 4,  // unfinished expression; the typed text is the only candidate
  };

  // Calculator error codes (error field).
  enum Error : int32_t { kNone = 0, kSyntax = 1, kIncompleteInput = 2, kRange = 3, kTooLarge = 4 };

  struct VModeToken {
    enum Type : int32_t {
      kFunction = 1,
      kOperator = 2,
      kDecimal = 4,
      kOpen = 8,
      kClose = 16,
      kComma = 32,
      kAwaitingFraction = 64,
      kUnaryMinus = 128,
      kInteger = 256,
    };
    int32_t type = 0;
    int64_t integer = 0;  // integer value, operator or function code, index of the matching ")"
    double decimal = 0;
  };

  VMode() = default;

  // Appends `chars` (0x08 removes the last byte) and recomputes the kind and
  // candidates. The reference stays valid until the next call.
  const std::vector<std::string>& Decode(const std::string& chars);
  // Copies candidate `index` into `out` and clears; -1 (and clears) when out of range.
  int Select(int index, std::string& out);
  void Clear();

  int32_t kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const std::vector<std::string>& candidates() const { return candidates_; }

  // Calculator over text_ (see vmode_calc.cc).
  void lexer();
  double calculate(int first, int last);
  double calculate_op(int op, double a, double b);
  int find_operator(int precedence, int first, int last) const;
  int find_comma(int first, int last) const;
  double calculate_func(int code, int first, int last);
  double calculate_avg(int first, int last);
  double calculate_var(int first, int last);
  double calculate_min(int first, int last);
  double calculate_max(int first, int last);

  const std::vector<VModeToken>& tokens() const { return tokens_; }
  int32_t error() const { return error_; }
  // calculate() calls since the last lexer(): at most one per token.
  int evaluations() const { return evaluations_; }

  // The value as V mode shows it: "%f" without trailing zeros (or without
  // the "." when only zeros follow it).
  static std::string FormatValue(double value);

 private:
  void Recognise();
  bool RecogniseForms();
  void Calculator();
  void NumberForms(uint64_t n);
  bool DateForms(uint64_t y, int m, int d, bool weekday);
  void AppendText(int32_t kind);
  // Applies fn to each comma-separated argument value; false on error.
  template <typename Fn>
  bool ForEachArgument(int first, int last, Fn fn);
  double Factorial(double value);

  int32_t kind_ = kText;
  std::vector<std::string> candidates_;
  std::string text_;
  std::vector<VModeToken> tokens_;
  int32_t error_ = kNone;
  double sign_ = 1.0;
  int depth_ = 0;  // nesting of calculate(), bounded to keep the stack small
  int evaluations_ = 0;
};

}  // namespace vexa::keyflow
