// The calculator tool. Python semantics on a tiny grammar: unlimited integers,
// IEEE doubles and the complex numbers that fractional powers of negative
// reals produce. The expression is first turned into postfix code (so a
// syntax error wins over any arithmetic error and long chains need no deep
// recursion), then run on a value stack.
#include "core/agent/calc.h"

#include <gmpxx.h>
#include <mpfr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quindle::tools {
namespace {

// The cosine and sine of x, correctly rounded. Some C libraries (MinGW's) reduce the
// argument with a short pi and lose most digits near its multiples: cos(pi/2) came out
// 6.1230317691118863e-17 instead of 6.123233995736766e-17.
std::pair<double, double> cos_sin(double x) {
  mpfr_t arg, c, s;
  mpfr_inits2(53, arg, c, s, static_cast<mpfr_ptr>(nullptr));
  mpfr_set_d(arg, x, MPFR_RNDN);
  mpfr_sin_cos(s, c, arg, MPFR_RNDN);
  const std::pair<double, double> result{mpfr_get_d(c, MPFR_RNDN), mpfr_get_d(s, MPFR_RNDN)};
  mpfr_clears(arg, c, s, static_cast<mpfr_ptr>(nullptr));
  return result;
}

// Longest integer that may be printed, and longest integer literal.
constexpr std::size_t MAX_DIGITS = 4300;
// Largest integer (in bits) any step may produce: about 630 000 digits, far
// beyond every printable result, yet small enough that one step stays cheap.
constexpr double MAX_INT_BITS = 1 << 21;
// Integer work one expression may spend (see Evaluator::charge), so that long
// chains of big steps still end well within a second.
constexpr double WORK_BUDGET = 1 << 25;
// Nesting of parentheses and powers; keeps the recursive parser off the
// end of small worker-thread stacks.
constexpr int MAX_NESTING = 200;

constexpr std::string_view ALLOWED = "0123456789+-*/().% ";

// Thrown inside this file only; calc() turns it into the "ERR: " text.
struct CalcError {
  std::string text;
};

[[noreturn]] void fail(std::string text) { throw CalcError{std::move(text)}; }

struct Complex {
  double re;
  double im;
};

using Value = std::variant<mpz_class, double, Complex>;

// ---------------------------------------------------------------- tokens

enum class Tok { Int, Real, Plus, Minus, Star, Pow, Slash, FloorDiv, Percent, LParen, RParen, End };

struct Token {
  Tok kind;
  std::size_t pos;        // 0-based offset into the expression
  std::string_view text;  // the literal, for numbers
};

std::string at(std::size_t pos) { return " at position " + std::to_string(pos + 1); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t scan_digits(std::string_view s, std::size_t i) {
  while (i < s.size() && is_digit(s[i])) ++i;
  return i;
}

// A number starts at s[i] (a digit or a point). Digits, then at most one
// point and more digits; what follows is the next token's business.
Token scan_number(std::string_view s, std::size_t i) {
  std::size_t end = scan_digits(s, i);
  bool real = false;
  if (end < s.size() && s[end] == '.') {
    real = true;
    end = scan_digits(s, end + 1);
  }
  if (end - i == 1 && s[i] == '.') fail("syntax error: '.' without digits" + at(i));
  return {real ? Tok::Real : Tok::Int, i, s.substr(i, end - i)};
}

// Tokens are scanned on demand, so a long expression needs no token list.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) { advance(); }

  const Token& peek() const { return current_; }

  Token take() {
    Token t = current_;
    advance();
    return t;
  }

 private:
  void advance() {
    while (i_ < s_.size() && s_[i_] == ' ') ++i_;
    if (i_ == s_.size()) {
      current_ = {Tok::End, i_, {}};
      return;
    }
    const char c = s_[i_];
    if (is_digit(c) || c == '.') {
      current_ = scan_number(s_, i_);
      i_ += current_.text.size();
      return;
    }
    const bool doubled = i_ + 1 < s_.size() && s_[i_ + 1] == c;
    Tok kind = Tok::End;
    switch (c) {
      case '+': kind = Tok::Plus; break;
      case '-': kind = Tok::Minus; break;
      case '*': kind = doubled ? Tok::Pow : Tok::Star; break;
      case '/': kind = doubled ? Tok::FloorDiv : Tok::Slash; break;
      case '%': kind = Tok::Percent; break;
      case '(': kind = Tok::LParen; break;
      default: kind = Tok::RParen; break;  // only ')' is left of the allowed set
    }
    current_ = {kind, i_, {}};
    i_ += (kind == Tok::Pow || kind == Tok::FloorDiv) ? 2 : 1;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  Token current_{Tok::End, 0, {}};
};

// ------------------------------------------------------- number helpers

double bit_length(const mpz_class& z) { return z == 0 ? 0.0 : double(mpz_sizeinbase(z.get_mpz_t(), 2)); }

// num/den rounded to nearest-even double, subnormals included;
// nullopt when the quotient is too large for a double. den must be nonzero.
std::optional<double> ratio_to_double(const mpz_class& num, const mpz_class& den) {
  const bool negative = (num < 0) != (den < 0);
  if (num == 0) return negative ? -0.0 : 0.0;
  const mpz_class a = abs(num);
  const mpz_class b = abs(den);
  // 2^e <= a/b < 2^(e+1)
  long e = long(mpz_sizeinbase(a.get_mpz_t(), 2)) - long(mpz_sizeinbase(b.get_mpz_t(), 2));
  if (e >= 1026) return std::nullopt;
  if (e <= -1200) return negative ? -0.0 : 0.0;  // below half the smallest subnormal
  const bool below = e >= 0 ? a < (mpz_class(b) << e) : (mpz_class(a) << -e) < b;
  if (below) --e;
  if (e >= 1024) return std::nullopt;
  // Keep 53 bits, fewer once the value falls into the subnormal range.
  const long lsb = std::max(e - 52, -1074L);
  mpz_class n = a;
  mpz_class d = b;
  if (lsb < 0) n <<= -lsb; else d <<= lsb;
  mpz_class q, r;
  mpz_fdiv_qr(q.get_mpz_t(), r.get_mpz_t(), n.get_mpz_t(), d.get_mpz_t());
  const int half = cmp(mpz_class(r << 1), d);
  if (half > 0 || (half == 0 && mpz_odd_p(q.get_mpz_t()))) ++q;
  const double magnitude = std::ldexp(q.get_d(), int(lsb));  // q <= 2^53: exact
  if (std::isinf(magnitude)) return std::nullopt;
  return negative ? -magnitude : magnitude;
}

double to_real(const mpz_class& z) {
  if (mpz_sizeinbase(z.get_mpz_t(), 2) <= 53) return z.get_d();
  const auto d = ratio_to_double(z, 1);
  if (!d) fail("overflow: integer too large to convert to a real");
  return *d;
}

// ------------------------------------------------------------- literals

Value int_literal(const Token& t) {
  if (t.text.size() > 1 && t.text[0] == '0' && t.text.find_first_not_of('0') != std::string_view::npos)
    fail("syntax error: leading zeros in integer " + std::string(t.text) + " are not allowed" + at(t.pos));
  if (t.text.size() > MAX_DIGITS)
    fail("integer literal has more than " + std::to_string(MAX_DIGITS) + " digits" + at(t.pos));
  unsigned long small = 0;
  if (t.text.size() <= 9) {  // fits an unsigned long everywhere
    std::from_chars(t.text.data(), t.text.data() + t.text.size(), small);
    return mpz_class(small);
  }
  return mpz_class(std::string(t.text), 10);
}

Value real_literal(const Token& t) {
  double d = 0.0;
  const auto [ptr, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), d,
                                         std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) {
    // Too large becomes infinity, too small zero, as a float literal does.
    const std::string_view whole = t.text.substr(0, t.text.find('.'));
    const bool large = whole.find_first_not_of('0') != std::string_view::npos;
    return large ? HUGE_VAL : 0.0;
  }
  return d;
}

// ------------------------------------------------------------ the parser

enum class Op { Push, Neg, Add, Sub, Mul, Div, FloorDiv, Mod, Pow };

struct Instr {
  Op op;
  std::size_t literal = 0;  // index into Program::literals for Push
};

struct Program {
  std::vector<Instr> code;
  std::vector<Value> literals;
};

// Recursive descent, loosest level first:
//   sum   := term (("+" | "-") term)*
//   term  := unary (("*" | "/" | "//" | "%") unary)*
//   unary := ("+" | "-")* power
//   power := atom ["**" unary]
//   atom  := number | "(" sum ")"
class Parser {
 public:
  explicit Parser(std::string_view expression) : lexer_(expression) {}

  Program parse() {
    if (peek().kind == Tok::End) fail("empty expression");
    sum();
    if (peek().kind != Tok::End) unexpected();
    return std::move(program_);
  }

 private:
  const Token& peek() const { return lexer_.peek(); }
  Token take() { return lexer_.take(); }
  void emit(Op op) { program_.code.push_back({op}); }

  [[noreturn]] void unexpected() const {
    const Token& t = peek();
    switch (t.kind) {
      case Tok::End: fail("syntax error: unexpected end of expression");
      case Tok::Int:
      case Tok::Real: fail("syntax error: unexpected number " + std::string(t.text) + at(t.pos));
      case Tok::RParen: fail("syntax error: unexpected ')'" + at(t.pos));
      default: fail("syntax error: unexpected operator" + at(t.pos));
    }
  }

  void sum() {
    term();
    for (;;) {
      const Tok k = peek().kind;
      if (k != Tok::Plus && k != Tok::Minus) return;
      take();
      term();
      emit(k == Tok::Plus ? Op::Add : Op::Sub);
    }
  }

  void term() {
    unary();
    for (;;) {
      Op op;
      switch (peek().kind) {
        case Tok::Star: op = Op::Mul; break;
        case Tok::Slash: op = Op::Div; break;
        case Tok::FloorDiv: op = Op::FloorDiv; break;
        case Tok::Percent: op = Op::Mod; break;
        default: return;
      }
      take();
      unary();
      emit(op);
    }
  }

  // Signs are gathered in a loop, so "------1" costs no recursion.
  void unary() {
    bool negate = false;
    while (peek().kind == Tok::Plus || peek().kind == Tok::Minus) {
      if (take().kind == Tok::Minus) negate = !negate;
    }
    power();
    // An even number of minus signs leaves every value as it was (also -0.0).
    if (negate) emit(Op::Neg);
  }

  void power() {
    atom();
    if (peek().kind != Tok::Pow) return;
    take();
    Nest nest(*this);
    unary();
    emit(Op::Pow);
  }

  void atom() {
    const Token t = peek();
    switch (t.kind) {
      case Tok::Int:
      case Tok::Real:
        take();
        program_.literals.push_back(t.kind == Tok::Int ? int_literal(t) : real_literal(t));
        program_.code.push_back({Op::Push, program_.literals.size() - 1});
        return;
      case Tok::LParen: {
        take();
        Nest nest(*this);
        sum();
        if (peek().kind != Tok::RParen) {
          if (peek().kind == Tok::End) fail("syntax error: '(' at position " + std::to_string(t.pos + 1) + " is never closed");
          unexpected();
        }
        take();
        return;
      }
      default:
        unexpected();
    }
  }

  struct Nest {
    explicit Nest(Parser& p) : parser(p) {
      if (++parser.depth_ > MAX_NESTING) fail("expression nested too deeply");
    }
    ~Nest() { --parser.depth_; }
    Parser& parser;
  };

  Lexer lexer_;
  int depth_ = 0;
  Program program_;
};

// ----------------------------------------------------------- arithmetic

[[noreturn]] void division_by_zero() { fail("division by zero"); }
[[noreturn]] void zero_to_negative_power() { fail("zero raised to a negative power"); }
[[noreturn]] void real_overflow() { fail("overflow: result too large for a real"); }

class Evaluator {
 public:
  Value run(Program& program) {
    std::vector<Value> stack;
    for (const Instr& in : program.code) {
      if (in.op == Op::Push) {
        stack.push_back(std::move(program.literals[in.literal]));
        continue;
      }
      if (in.op == Op::Neg) {
        stack.back() = negate(std::move(stack.back()));
        continue;
      }
      Value right = std::move(stack.back());
      stack.pop_back();
      stack.back() = binary(in.op, std::move(stack.back()), std::move(right));
    }
    return std::move(stack.back());
  }

 private:
  // Integer steps pay for their work out of WORK_BUDGET: a step that
  // touches n bits once costs n/64, a product of big factors up to the
  // size of its result.
  void charge(double cost) {
    work_ += cost;
    if (work_ > WORK_BUDGET) fail("result too large to compute (too much big-integer work)");
  }

  static double linear_cost(double bits_a, double bits_b) { return (bits_a + bits_b) / 64; }

  // Schoolbook cost (limbs times limbs) while one side is short; products of
  // two long numbers run in about the size of the result.
  static double product_cost(double bits_a, double bits_b) {
    return std::min(bits_a * bits_b / 4096, bits_a + bits_b) + linear_cost(bits_a, bits_b);
  }

  // Long division runs about twice as long as the product it undoes.
  static double division_cost(double bits_a, double bits_b) {
    return 2 * product_cost(std::max(bits_a - bits_b, 1.0), bits_b);
  }

  static void check_size(double bits) {
    if (bits > MAX_INT_BITS) too_large();
  }

  [[noreturn]] static void too_large() {
    fail("result too large to compute (integers are limited to " + std::to_string(long(MAX_INT_BITS)) +
         " bits)");
  }

  static Value negate(Value v) {
    if (auto* z = std::get_if<mpz_class>(&v)) return mpz_class(-*z);
    if (auto* d = std::get_if<double>(&v)) return -*d;
    const auto& c = std::get<Complex>(v);
    return Complex{-c.re, -c.im};
  }

  Value binary(Op op, Value a, Value b) {
    if (std::holds_alternative<Complex>(a) || std::holds_alternative<Complex>(b))
      return complex_op(op, as_complex(a), as_complex(b));
    if (std::holds_alternative<double>(a) || std::holds_alternative<double>(b))
      return real_op(op, as_real(a), as_real(b));
    return int_op(op, std::get<mpz_class>(std::move(a)), std::get<mpz_class>(b));
  }

  static double as_real(const Value& v) {
    if (auto* d = std::get_if<double>(&v)) return *d;
    return to_real(std::get<mpz_class>(v));
  }

  static Complex as_complex(const Value& v) {
    if (auto* c = std::get_if<Complex>(&v)) return *c;
    return {as_real(v), 0.0};
  }

  // ---- integers

  // Works in place on `a`, which the caller gives up.
  Value int_op(Op op, mpz_class a, const mpz_class& b) {
    mpz_ptr r = a.get_mpz_t();
    mpz_srcptr y = b.get_mpz_t();
    const double bits_a = bit_length(a);
    const double bits_b = bit_length(b);
    switch (op) {
      case Op::Add:
        charge(linear_cost(bits_a, bits_b));
        mpz_add(r, r, y);
        return a;
      case Op::Sub:
        charge(linear_cost(bits_a, bits_b));
        mpz_sub(r, r, y);
        return a;
      case Op::Mul:
        check_size(bits_a + bits_b);
        charge(product_cost(bits_a, bits_b));
        mpz_mul(r, r, y);
        return a;
      case Op::Div:
        if (b == 0) division_by_zero();
        charge(division_cost(bits_a, bits_b));
        if (auto d = ratio_to_double(a, b)) return *d;
        fail("overflow: integer quotient too large for a real");
      case Op::FloorDiv:
      case Op::Mod:
        if (b == 0) division_by_zero();
        charge(division_cost(bits_a, bits_b));
        if (op == Op::FloorDiv) mpz_fdiv_q(r, r, y);
        else mpz_fdiv_r(r, r, y);
        return a;
      default:
        return int_power(a, b);
    }
  }

  Value int_power(const mpz_class& base, const mpz_class& exponent) {
    if (exponent < 0) return real_power(to_real(base), to_real(exponent));
    if (exponent == 0 || base == 1) return mpz_class(1);
    if (base == 0) return mpz_class(0);
    if (base == -1) return mpz_class(mpz_odd_p(exponent.get_mpz_t()) ? -1 : 1);
    // |base| >= 2, so the result has at least `exponent` bits.
    if (exponent > MAX_INT_BITS) too_large();
    const unsigned long n = exponent.get_ui();
    long base_exp = 0;
    const double mantissa = mpz_get_d_2exp(&base_exp, base.get_mpz_t());
    const double bits = double(n) * (double(base_exp) + std::log2(std::fabs(mantissa)));
    check_size(bits);
    charge(bits + linear_cost(bits, 0));
    mpz_class r;
    mpz_pow_ui(r.get_mpz_t(), base.get_mpz_t(), n);
    return r;
  }

  // ---- reals

  static Value real_op(Op op, double a, double b) {
    switch (op) {
      case Op::Add: return a + b;
      case Op::Sub: return a - b;
      case Op::Mul: return a * b;
      case Op::Div:
        if (b == 0.0) division_by_zero();
        return a / b;
      case Op::FloorDiv:
        if (b == 0.0) division_by_zero();
        return floor_div_mod(a, b).first;
      case Op::Mod:
        if (b == 0.0) division_by_zero();
        return real_mod(a, b);
      default: return real_power(a, b);
    }
  }

  // The remainder takes the divisor's sign; a zero remainder too.
  static double real_mod(double a, double b) {
    double mod = std::fmod(a, b);
    if (mod != 0.0) {
      if ((b < 0) != (mod < 0)) mod += b;
    } else {
      mod = std::copysign(0.0, b);
    }
    return mod;
  }

  static std::pair<double, double> floor_div_mod(double a, double b) {
    double mod = std::fmod(a, b);
    // a - mod is an exact multiple of b in theory; the division may still
    // land a hair off an integer, hence the snapping below.
    double div = (a - mod) / b;
    if (mod != 0.0) {
      if ((b < 0) != (mod < 0)) {
        mod += b;
        div -= 1.0;
      }
    } else {
      mod = std::copysign(0.0, b);
    }
    double floordiv;
    if (div != 0.0) {
      floordiv = std::floor(div);
      if (div - floordiv > 0.5) floordiv += 1.0;
    } else {
      floordiv = std::copysign(0.0, a / b);
    }
    return {floordiv, mod};
  }

  static bool is_odd_integer(double x) { return std::fmod(std::fabs(x), 2.0) == 1.0; }

  // Special cases first, as libm disagrees on them across platforms.
  static Value real_power(double base, double exponent) {
    if (exponent == 0.0) return 1.0;
    if (std::isnan(base)) return base;
    if (std::isnan(exponent)) return base == 1.0 ? 1.0 : exponent;
    if (std::isinf(exponent)) {
      const double mag = std::fabs(base);
      if (mag == 1.0) return 1.0;
      return (exponent > 0.0) == (mag > 1.0) ? HUGE_VAL : 0.0;
    }
    if (std::isinf(base)) {
      const bool odd = is_odd_integer(exponent);
      if (exponent > 0.0) return odd ? base : std::fabs(base);
      return odd ? std::copysign(0.0, base) : 0.0;
    }
    if (base == 0.0) {
      if (exponent < 0.0) zero_to_negative_power();
      return is_odd_integer(exponent) ? base : 0.0;
    }
    bool negate_result = false;
    if (base < 0.0) {
      if (exponent != std::floor(exponent)) return complex_power({base, 0.0}, {exponent, 0.0});
      base = -base;
      negate_result = is_odd_integer(exponent);
    }
    if (base == 1.0) return negate_result ? -1.0 : 1.0;
    const double r = std::pow(base, exponent);
    if (std::isinf(r)) real_overflow();
    return negate_result ? -r : r;
  }

  // ---- complex numbers

  static Value complex_op(Op op, Complex a, Complex b) {
    switch (op) {
      case Op::Add: return Complex{a.re + b.re, a.im + b.im};
      case Op::Sub: return Complex{a.re - b.re, a.im - b.im};
      case Op::Mul: return product(a, b);
      case Op::Div: {
        const auto q = quotient(a, b);
        if (!q) division_by_zero();
        return *q;
      }
      case Op::Pow: return complex_power(a, b);
      default: fail("floor division and modulo are not defined for complex numbers");
    }
  }

  static Complex product(Complex a, Complex b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
  }

  // Smith's method: scale by the larger part of the divisor to avoid
  // spurious overflow. nullopt for a zero divisor.
  static std::optional<Complex> quotient(Complex a, Complex b) {
    const double abs_re = std::fabs(b.re);
    const double abs_im = std::fabs(b.im);
    if (abs_re >= abs_im) {
      if (abs_re == 0.0) return std::nullopt;
      const double ratio = b.im / b.re;
      const double denom = b.re + b.im * ratio;
      return Complex{(a.re + a.im * ratio) / denom, (a.im - a.re * ratio) / denom};
    }
    if (abs_im >= abs_re) {
      const double ratio = b.re / b.im;
      const double denom = b.re * ratio + b.im;
      return Complex{(a.re * ratio + a.im) / denom, (a.im * ratio - a.re) / denom};
    }
    return Complex{NAN, NAN};  // a NaN in the divisor
  }

  // Square-and-multiply for small integer exponents: more accurate than
  // going through logarithms.
  static Complex power_uint(Complex x, long n) {
    Complex r{1.0, 0.0};
    Complex p = x;
    for (long mask = 1; mask > 0 && n >= mask; mask <<= 1) {
      if (n & mask) r = product(r, p);
      p = product(p, p);
    }
    return r;
  }

  static Value complex_power(Complex a, Complex b) {
    Complex r;
    if (b.im == 0.0 && b.re == std::floor(b.re) && std::fabs(b.re) <= 100.0) {
      const long n = long(b.re);
      if (n > 0) {
        r = power_uint(a, n);
      } else {
        const auto q = quotient({1.0, 0.0}, power_uint(a, -n));
        if (!q) zero_to_negative_power();
        r = *q;
      }
    } else if (b.re == 0.0 && b.im == 0.0) {
      r = {1.0, 0.0};
    } else if (a.re == 0.0 && a.im == 0.0) {
      if (b.im != 0.0 || b.re < 0.0) zero_to_negative_power();
      r = {0.0, 0.0};
    } else {
      const double vabs = std::hypot(a.re, a.im);
      double len = std::pow(vabs, b.re);
      const double angle = std::atan2(a.im, a.re);
      double phase = angle * b.re;
      if (b.im != 0.0) {
        len /= std::exp(angle * b.im);
        phase += b.im * std::log(vabs);
      }
      // No direction at all: the sine and cosine of an infinite angle.
      if (std::isinf(phase)) fail("complex power has no defined value");
      const auto [cos_phase, sin_phase] = cos_sin(phase);
      r = {len * cos_phase, len * sin_phase};
    }
    // NaN parts pass through as they do in every other operation.
    if (std::isinf(r.re) || std::isinf(r.im)) fail("overflow: complex power out of range");
    return r;
  }

  double work_ = 0.0;
};

// --------------------------------------------------------------- printing

// Shortest round-trip digits, positional for decimal exponents in [-4, 16),
// else scientific. `point_zero` adds ".0" to integral positional values.
std::string format_real(double x, bool point_zero) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string_view sci(buf, std::size_t(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  const bool negative = sci[0] == '-';
  std::string digits;
  for (char c : sci.substr(negative ? 1 : 0, e_pos - (negative ? 1 : 0)))
    if (c != '.') digits += c;
  int exp10 = 0;
  const std::string_view exp_text = sci.substr(e_pos + (sci[e_pos + 1] == '+' ? 2 : 1));
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

  std::string out = negative ? "-" : "";
  if (exp10 < -4 || exp10 >= 16) {
    out += digits[0];
    if (digits.size() > 1) out.append(".").append(digits, 1);
    const int mag = std::abs(exp10);
    out.append(exp10 < 0 ? "e-" : "e+");
    if (mag < 10) out += '0';
    out.append(std::to_string(mag));
    return out;
  }
  if (exp10 < 0) return out.append("0.").append(std::size_t(-exp10 - 1), '0').append(digits);
  const std::size_t whole = std::size_t(exp10) + 1;
  if (digits.size() <= whole) {
    out.append(digits).append(whole - digits.size(), '0');
    return point_zero ? out.append(".0") : out;
  }
  return out.append(digits, 0, whole).append(".").append(digits, whole);
}

std::string format_int(const mpz_class& z) {
  // sizeinbase may overshoot by one, so only a clear excess is decided before printing.
  if (mpz_sizeinbase(z.get_mpz_t(), 10) > MAX_DIGITS + 1) fail("integer result has more than 4300 digits");
  std::string s = z.get_str();
  if (s.size() - (z < 0 ? 1 : 0) > MAX_DIGITS) fail("integer result has more than 4300 digits");
  return s;
}

std::string format_complex(const Complex& c) {
  const std::string im = format_real(c.im, false);
  std::string out = "(";
  out.append(format_real(c.re, false));
  if (im[0] != '-') out += '+';
  return out.append(im).append("j)");
}

std::string format_value(const Value& v) {
  if (auto* z = std::get_if<mpz_class>(&v)) return format_int(*z);
  if (auto* d = std::get_if<double>(&v)) return format_real(*d, true);
  return format_complex(std::get<Complex>(v));
}

}  // namespace

std::string calc(const std::string& expression) {
  if (expression.find_first_not_of(ALLOWED) != std::string::npos) return "ERR: unsafe expression";
  try {
    Program program = Parser(expression).parse();
    return format_value(Evaluator().run(program));
  } catch (const CalcError& e) {
    return "ERR: " + e.text;
  } catch (const std::exception& e) {
    return std::string("ERR: ") + e.what();
  } catch (...) {
    return "ERR: calculation failed";
  }
}

}  // namespace quindle::tools
