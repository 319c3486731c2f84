// The V-mode calculator: a scanner that turns the text after "v" into tokens
// and an evaluator by precedence climbing over them.
//
// Precedence, lowest first: + - ; * / mod ; ^ (groups from the right) ;
// postfix !. The unary minus belongs to the integer literal it precedes.
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "vexa/keyflow/features/vmode.h"

namespace vexa::keyflow {
namespace {

using Token = VMode::VModeToken;

// The position of a name is its function code. IsListFunction, the switch in calculate_func and
// its kOne table all depend on this order.
constexpr const char* kFunctions[15] = {"sin",    "cos",  "tan", "arcsin", "arccos",
                                        "arctan", "sqrt", "avg", "var",    "stdev",
                                        "min",    "max",  "exp", "log",    "ln"};
constexpr const char kOperatorChars[] = "+-*/^!";  // codes 0..5; "mod" is 6
// Indexed by operator code; a higher number binds tighter. The last entry puts "mod" level with
// "*" and "/".
constexpr int kPrecedence[7] = {0, 0, 1, 1, 2, 3, 1};
constexpr int kPower = 4, kFactorial = 5, kMod = 6;
constexpr int kMaxDepth = 200;  // nesting of parentheses and functions

// Sets of items allowed next.
enum Allow : unsigned {
  kFunc = 1,
  kOp = 2,
  kDigit = 4,
  kOpen = 8,
  kClose = 16,
  kComma = 32,
  kDot = 64,
  kUnary = 128,
  // What may begin a value. It never occurs together with kOp, and that is how the lexer tells a
  // unary minus from a subtraction.
  kOperand = kFunc | kOpen | kUnary | kDigit,
};

// Codes 7 to 11 are avg, var, stdev, min and max, the functions that take comma-separated
// arguments.
bool IsListFunction(int64_t code) { return code >= 7 && code <= 11; }

// Truncation to int64 without undefined behaviour; false when out of range.
bool ToInt64(double value, int64_t& out) {
  // Written as a negation so that NaN fails too. The upper bound is exclusive because 2^63 itself
  // does not fit.
  if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return false;
  out = static_cast<int64_t>(value);
  return true;
}

// The first token of [first, last] outside parentheses that `match` accepts:
// `first` when the range is empty, last + 1 when none does.
template <typename Match>
int FindOutsideParentheses(const std::vector<Token>& tokens, int first, int last, Match match) {
  if (first > last) return first;
  int depth = 0;
  for (int i = first; i <= last; ++i) {
    const Token& t = tokens[i];
    if (t.type == Token::kOpen) ++depth;
    if (t.type == Token::kClose) --depth;
    // Tested after the depth update, so nothing inside a group can match.
    if (depth == 0 && match(t)) return i;
  }
  return last + 1;
}

}  // namespace

// Runs as a state machine: `allowed` holds the kinds of item that may come next, and an item
// outside it is a syntax error. It also resets error_ and evaluations_, so it has to run before
// calculate. Scanning starts at index 1, after the "v".
void VMode::lexer() {
  tokens_.clear();
  error_ = kNone;
  evaluations_ = 0;
  if (text_.size() < 2) {
    error_ = kIncompleteInput;
    return;
  }
  std::vector<size_t> open;  // indexes of unmatched "(" tokens
  unsigned allowed = kOperand;
  const size_t size = text_.size();
  for (size_t pos = 1; pos < size && error_ == kNone;) {
    unsigned char ch = static_cast<unsigned char>(text_[pos]);
    if (std::isspace(ch)) {
      ++pos;
      continue;
    }
    Token token;
    // A token of one character, after which `next` is allowed.
    auto push_single = [&](int32_t type, unsigned next) {
      token.type = type;
      tokens_.push_back(token);
      allowed = next;
      ++pos;
    };
    if (std::isalpha(ch) && (allowed & (kFunc | kOp))) {
      std::string word;
      // Takes all adjacent letters as one word and ignores case, so "SIN" works but a function
      // name must not touch a preceding "mod".
      while (pos < size && std::isalpha(static_cast<unsigned char>(text_[pos]))) {
        word += static_cast<char>(std::tolower(static_cast<unsigned char>(text_[pos++])));
      }
      if (allowed & kFunc) {
        int code = -1;
        for (int i = 0; i < 15; ++i) {
          if (word == kFunctions[i]) code = i;
        }
        if (code < 0) {
          error_ = kSyntax;
          break;
        }
        token.type = Token::kFunction;
        token.integer = code;
        // Another function name is not allowed directly after a function; it needs parentheses, as
        // in "sin(cos(1))".
        allowed = kOpen | kUnary | kDigit;
      } else {
        if (word != "mod") {
          error_ = kSyntax;
          break;
        }
        token.type = Token::kOperator;
        token.integer = kMod;
        allowed = kOperand;
      }
      tokens_.push_back(token);
      continue;
    }
    if (std::isdigit(ch) && (allowed & kDigit)) {
      uint64_t value = 0;
      int digits = 0;
      for (; pos < size && std::isdigit(static_cast<unsigned char>(text_[pos])); ++pos, ++digits) {
        unsigned d = static_cast<unsigned>(text_[pos] - '0');
        // Checked before multiplying, so value * 10 + d never exceeds the largest int64.
        if (value > (9223372036854775807ull - d) / 10) {
          error_ = kTooLarge;
          break;
        }
        value = value * 10 + d;
      }
      if (error_ != kNone) break;
      int64_t v = static_cast<int64_t>(value);
      // The minus token turns into the number itself, so a negative literal is a single token and
      // "-2^2" evaluates to 4.
      if (!tokens_.empty() && tokens_.back().type == Token::kUnaryMinus) {
        tokens_.back().type = Token::kInteger;
        tokens_.back().integer = -v;
        // Kept for a fraction that may follow. In "-0.5" the integer part is 0 and has lost its
        // sign, so only sign_ makes the result -0.5.
        sign_ = -1.0;
        allowed = kOp | kDot;
      } else if (!tokens_.empty() && tokens_.back().type == Token::kAwaitingFraction) {
        Token& last = tokens_.back();
        last.type = Token::kDecimal;
        // `digits` counts leading zeros as well: for "2.05", v is 5 and digits is 2, giving 2 + 5
        // / 100.
        last.decimal = static_cast<double>(last.integer) +
                       static_cast<double>(v) * sign_ / std::pow(10.0, digits);
        allowed = kOp;
      } else {
        token.type = Token::kInteger;
        token.integer = v;
        tokens_.push_back(token);
        sign_ = 1.0;
        allowed = kOp | kDot;
      }
    } else if (ch == '(' && (allowed & kOpen)) {
      open.push_back(tokens_.size());
      push_single(Token::kOpen, kOperand);
    } else if (ch == '-' && (allowed & kUnary)) {
      push_single(Token::kUnaryMinus, kDigit);
    } else if (ch == ')' && (allowed & kClose)) {
      // The "(" token stores the index of its ")", which lets calculate jump over a group: in
      // "(1+2)" token 0 gets 4. open cannot be empty here, because kClose is only allowed while a
      // parenthesis is open.
      tokens_[open.back()].integer = static_cast<int64_t>(tokens_.size());
      open.pop_back();
      push_single(Token::kClose, kOp);
    } else if (ch == ',' && (allowed & kComma)) {
      push_single(Token::kComma, kOperand);
    } else if (ch == '.' && (allowed & kDot)) {
      // No new token is added; the integer waits for its fraction, and ending here counts as
      // incomplete input.
      tokens_.back().type = Token::kAwaitingFraction;
      allowed = kDigit;
      ++pos;
    } else if (ch != 0 && std::strchr(kOperatorChars, ch) && (allowed & kOp)) {
      token.integer = std::strchr(kOperatorChars, ch) - kOperatorChars;
      push_single(Token::kOperator,
                  token.integer == kFactorial ? unsigned{kOp} : unsigned{kOperand});
    } else {
      error_ = kSyntax;
      break;
    }
    // After an operand, ")" closes an open parenthesis and "," separates
    // the arguments of a list function.
    int32_t last = tokens_.back().type;
    bool operand_end = last == Token::kInteger || last == Token::kDecimal ||
                       last == Token::kClose ||
                       (last == Token::kOperator && tokens_.back().integer == kFactorial);
    if (operand_end && !open.empty()) {
      allowed |= kClose;
      // Only the innermost open parenthesis counts: "max(1,2)" is accepted, but "max((1,2))" is
      // not.
      size_t before = open.back();
      if (before > 0 && tokens_[before - 1].type == Token::kFunction &&
          IsListFunction(tokens_[before - 1].integer)) {
        allowed |= kComma;
      }
    }
  }
  if (error_ != kNone) return;
  // The text stopped in the middle of a number or before its first token. An unclosed parenthesis
  // or a trailing operator is left for calculate to report.
  if (tokens_.empty() || tokens_.back().type == Token::kUnaryMinus ||
      tokens_.back().type == Token::kAwaitingFraction) {
    error_ = kIncompleteInput;
  }
}

// Finds the next operator that binds no tighter than `precedence`; it returns last + 1 when there
// is none, so the caller's operand then runs to the end.
int VMode::find_operator(int precedence, int first, int last) const {
  return FindOutsideParentheses(tokens_, first, last, [precedence](const Token& t) {
    return t.type == Token::kOperator && t.integer >= 0 && t.integer <= 6 &&
           kPrecedence[t.integer] <= precedence;
  });
}

int VMode::find_comma(int first, int last) const {
  return FindOutsideParentheses(tokens_, first, last,
                                [](const Token& t) { return t.type == Token::kComma; });
}

// Phases: the leading operand (number, parenthesised group or function
// application), then operators left to right, each taking as its right
// operand everything up to the next operator that binds no tighter.
double VMode::calculate(int first, int last) {
  const int count = static_cast<int>(tokens_.size());
  if (error_ != kNone) return 0;
  // An empty range means that an operand is missing. It is a syntax error if an operator stands in
  // its place, and unfinished input otherwise.
  if (first > last) {
    bool op = first >= 0 && first < count && tokens_[first].type == Token::kOperator;
    error_ = op ? kSyntax : kIncompleteInput;
    return 0;
  }
  if (first < 0 || last >= count) {
    error_ = kSyntax;
    return 0;
  }
  // Each argument is evaluated once, so a token starts at most one
  // evaluation; more would mean work that grows faster than the text.
  if (++evaluations_ > count + 1 || depth_ + 1 > kMaxDepth) {
    error_ = kSyntax;
    return 0;
  }
  // Each path from here on must reach the decrement at the end. A return in between would leave
  // depth_ raised for later calculations, as lexer does not reset it.
  ++depth_;
  double value = 0;
  int pos = first;
  const Token& lead = tokens_[first];
  if (lead.type == Token::kInteger) {
    value = static_cast<double>(lead.integer);
    pos = first + 1;
  } else if (lead.type == Token::kDecimal) {
    value = lead.decimal;
    pos = first + 1;
  } else if (lead.type == Token::kOpen) {
    int close = static_cast<int>(lead.integer);
    // The index is stored only once ")" has been read, so an index outside this range means the
    // group is still open.
    if (close <= first || close > last) {
      error_ = kIncompleteInput;
    } else {
      value = calculate(first + 1, close - 1);
      pos = close + 1;
    }
  } else if (lead.type == Token::kFunction) {
    if (first + 1 > last) {
      error_ = kIncompleteInput;
    } else if (tokens_[first + 1].type == Token::kOpen) {
      int close = static_cast<int>(tokens_[first + 1].integer);
      if (close <= first + 1 || close > last) {
        error_ = kIncompleteInput;
      } else {
        value = calculate_func(static_cast<int>(lead.integer), first + 2, close - 1);
        pos = close + 1;
      }
    } else if (tokens_[first + 1].type == Token::kInteger ||
               tokens_[first + 1].type == Token::kDecimal) {
      // Without parentheses a function takes just the one literal after it: "sqrt 4 + 5" is 2 + 5
      // = 7.
      value = calculate_func(static_cast<int>(lead.integer), first + 1, first + 1);
      pos = first + 2;
    } else {
      error_ = kSyntax;
    }
  } else {
    error_ = kSyntax;
  }
  while (error_ == kNone && pos <= last) {
    const Token& t = tokens_[pos];
    if (t.type != Token::kOperator) {
      error_ = kSyntax;
      break;
    }
    int op = static_cast<int>(t.integer);
    // Applies to the value so far. In "2*3!" the right operand of "*" includes the "!", so 3! is
    // computed first and the result is 12.
    if (op == kFactorial) {
      value = Factorial(value);
      ++pos;
      continue;
    }
    if (pos + 1 > last) {
      error_ = kIncompleteInput;
      break;
    }
    int own = op >= 0 && op <= 6 ? kPrecedence[op] : 0;
    // "^" groups from the right: its operand runs past further "^".
    int end = find_operator(op == kPower ? own - 1 : own, pos + 1, last);
    double right = calculate(pos + 1, end - 1);
    value = calculate_op(op, value, right);
    pos = end;
  }
  --depth_;
  return error_ == kNone ? value : 0;
}

double VMode::Factorial(double value) {
  // 20! is the largest factorial that fits 64 bits.
  if (!(value > -1.0 && value < 21.0)) return std::numeric_limits<double>::quiet_NaN();
  // Fractions are cut off, so 3.7 counts as 3 and gives 6. The range check must stay ahead of this
  // cast, and as a negation it also stops NaN.
  int n = static_cast<int>(value);
  uint64_t product = 1;
  for (int i = 2; i <= n; ++i) product *= static_cast<uint64_t>(i);
  return static_cast<double>(product);
}

double VMode::calculate_op(int op, double a, double b) {
  switch (op) {
    case 0:
      return a + b;
    case 1:
      return a - b;
    case 2:
      return a * b;
    // A zero divisor gives infinity or NaN, which Calculator turns into plain text.
    case 3:
      return a / b;
    case kPower:
      return std::pow(a, b);
    case kFactorial:
      return Factorial(a);
    case kMod: {
      int64_t x, y;
      // Division by zero and INT64_MIN % -1 have no value.
      if (!ToInt64(a, x) || !ToInt64(b, y) || y == 0 ||
          (x == std::numeric_limits<int64_t>::min() && y == -1)) {
        return std::numeric_limits<double>::quiet_NaN();
      }
      return static_cast<double>(x % y);
    }
    default:
      error_ = kRange;
      return 0;
  }
}

template <typename Fn>
bool VMode::ForEachArgument(int first, int last, Fn fn) {
  while (first <= last + 1) {
    // For "max(1,5,3)" the range is tokens 2 to 6: commas are found at 3 and 5, then 7 is
    // returned, which is past `last` and marks the final argument.
    int comma = find_comma(first, last);
    if (comma <= first) {  // empty argument
      error_ = kSyntax;
      return false;
    }
    double value = calculate(first, comma - 1);
    if (error_ != kNone) return false;
    fn(value);
    if (comma > last) return true;
    first = comma + 1;
  }
  error_ = kSyntax;  // a trailing comma leaves an empty argument
  return false;
}

double VMode::calculate_avg(int first, int last) {
  double sum = 0;
  int count = 0;
  if (!ForEachArgument(first, last, [&](double v) { sum += v, ++count; })) return 0;
  // Success means at least one argument was evaluated, so count is not zero.
  return sum / count;
}

double VMode::calculate_var(int first, int last) {
  // The values are stored because the mean must be known before the squared differences can be
  // summed.
  std::vector<double> values;
  if (!ForEachArgument(first, last, [&](double v) { values.push_back(v); })) return 0;
  double mean = 0;
  for (double v : values) mean += v;
  mean /= static_cast<double>(values.size());
  double sum = 0;
  for (double v : values) sum += (v - mean) * (v - mean);
  // Divides by the number of values, not by one less: var(1,3) has mean 2 and squared differences
  // 1 + 1, so the result is 1.
  return sum / static_cast<double>(values.size());
}

double VMode::calculate_min(int first, int last) {
  // Starts close to the largest double so that an ordinary first argument replaces it;
  // calculate_max mirrors this with the negative value.
  double result = 1.79e308;
  if (!ForEachArgument(first, last, [&](double v) { result = v < result ? v : result; })) return 0;
  return result;
}

double VMode::calculate_max(int first, int last) {
  double result = -1.79e308;
  if (!ForEachArgument(first, last, [&](double v) { result = v > result ? v : result; })) return 0;
  return result;
}

double VMode::calculate_func(int code, int first, int last) {
  if (first > last) {
    error_ = kIncompleteInput;
    return 0;
  }
  if (code < 0 || code > 14) {
    error_ = kRange;
    return 0;
  }
  switch (code) {
    case 7:
      return calculate_avg(first, last);
    case 8:
      return calculate_var(first, last);
    case 9: {
      double var = calculate_var(first, last);
      // The variance is used only if no argument failed.
      return error_ == kNone ? std::sqrt(var) : 0;
    }
    case 10:
      return calculate_min(first, last);
    case 11:
      return calculate_max(first, last);
    default:
      break;
  }
  // All remaining functions take one value, so the whole range is evaluated as a single
  // expression.
  double x = calculate(first, last);
  if (error_ != kNone) return 0;
  // Indexed by function code. The null entries are codes 7 to 11, which have already returned from
  // the switch. Angles are in radians, and "log" is base 10 while "ln" is the natural logarithm.
  static double (*const kOne[15])(double) = {[](double v) { return std::sin(v); },
                                             [](double v) { return std::cos(v); },
                                             [](double v) { return std::tan(v); },
                                             [](double v) { return std::asin(v); },
                                             [](double v) { return std::acos(v); },
                                             [](double v) { return std::atan(v); },
                                             [](double v) { return std::sqrt(v); },
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             [](double v) { return std::exp(v); },
                                             [](double v) { return std::log10(v); },
                                             [](double v) { return std::log(v); }};
  return kOne[code](x);
}

}  // namespace vexa::keyflow
