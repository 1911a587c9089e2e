/*
 * Checks calc, which takes an arithmetic expression as text and returns either the printed value
 * or a text starting with "ERR: ". Tables of expressions and results go through check_cases and
 * fix the operator rules, the rounding and printing of reals, and the limits on digits, work and
 * nesting. The last test draws random expressions from a seeded generator, has python3 evaluate
 * them through files in a temporary directory, and compares the answers line by line. It is
 * skipped where python3 cannot be started.
 */
#include "core/agent/calc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using quindle::tools::calc;

struct Case {
  std::string expression;
  std::string expected;  // exact text; "ERR: " alone accepts any error
};

// Searching backwards from position 0 can match at the start alone, so this is a prefix test.
bool is_error(const std::string& s) { return s.rfind("ERR: ", 0) == 0; }

// The bare prefix is a wildcard; a longer text such as "ERR: division by zero" must match in full.
void check_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE("expression: " + c.expression);
    const std::string got = calc(c.expression);
    if (c.expected == "ERR: ") {
      EXPECT_TRUE(is_error(got)) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

// Floor division rounds down, not towards zero: -7//2 is -3.5, so -4, and -7%3 is -7 - 3*(-3) = 2,
// with the sign of the divisor. "/" gives a real even when it divides evenly, so 4/2 prints "2.0".
// A power binds tighter than a sign before it and groups from the right: 2**3**2 is 2**9.
TEST(Calc, DocumentedExamples) {
  check_cases({
      {"1+2", "3"},
      {"7/2", "3.5"},
      {"4/2", "2.0"},
      {"7//2", "3"},
      {"-7//2", "-4"},
      {"-7%3", "2"},
      {"7%-3", "-2"},
      {"7.5%-2", "-0.5"},
      {"7.5//2", "3.0"},
      {"-7.5//2", "-4.0"},
      {"2**10", "1024"},
      {"2**-1", "0.5"},
      {"-2**2", "-4"},
      {"2**3**2", "512"},
      {"--1", "1"},
      {"0.1+0.2", "0.30000000000000004"},
      {"1/3", "0.3333333333333333"},
      {"2**100", "1267650600228229401496703205376"},
      {"10**16/1", "1e+16"},
      {"0**0", "1"},
      {"0.0**0", "1.0"},
      {"(-8)**(1/3)", "(1.0000000000000002+1.7320508075688772j)"},
      {"(-4)**0.5", "(1.2246467991473532e-16+2j)"},
      {"1 2", "ERR: "},
      {"(1", "ERR: "},
      {"007", "ERR: "},
  });
}

// A zero divisor counts whatever its type or sign, -0.0 included, and also under a complex
// dividend. The base (0*(-4)**0.5) is a zero of complex type, which must give the same message as
// an integer zero.
TEST(Calc, ErrorsNameTheirCause) {
  check_cases({
      {"1/0", "ERR: division by zero"},
      {"1//0", "ERR: division by zero"},
      {"1%0", "ERR: division by zero"},
      {"1.5/0", "ERR: division by zero"},
      {"1/0.0", "ERR: division by zero"},
      {"1.5//-0.0", "ERR: division by zero"},
      {"1.5%0", "ERR: division by zero"},
      {"(-4)**0.5/0", "ERR: division by zero"},
      {"0**-1", "ERR: zero raised to a negative power"},
      {"0.0**-2.5", "ERR: zero raised to a negative power"},
      {"(0*(-4)**0.5)**-1", "ERR: zero raised to a negative power"},
      {"(-4)**0.5//1", "ERR: floor division and modulo are not defined for complex numbers"},
  });
}

TEST(Calc, RefusesCharactersOutsideTheAlphabet) {
  // The last entry is built with a length, because a plain "1\0" would end at the NUL and become
  // the valid expression "1". Exponent notation is refused on input although results may be
  // printed with it.
  const std::vector<std::string> refused = {"2^3",     "abs(1)", "1e5",          "1,2",
                                            "1\t+2",   "1+2\n",  "\xef\xbc\x91", "1\xff",
                                            {"1\0", 2}};
  for (const std::string& e : refused) {
    SCOPED_TRACE(e);
    EXPECT_EQ(calc(e), "ERR: unsafe expression");
  }
}

// Leading zeros are accepted for a zero and for reals, so "007.5" is read while "007" is an error.
// In "2**-2**-1" the sign covers the whole power after it: 2**-(2**-1) is 2**-0.5. "*", "//" and
// "%" share one level and group from the left, so 100//7%3 is 14%3 = 2.
TEST(Calc, SyntaxOfNumbersAndOperators) {
  check_cases({
      {"00", "0"},
      {"00.5", "0.5"},
      {"007.5", "7.5"},
      {".5", "0.5"},
      {"1.", "1.0"},
      {" 2 ** - 1 ", "0.5"},
      {"- - 1", "1"},
      {"+-+1", "-1"},
      {"-2**-2", "-0.25"},
      {"2**-2**-1", "0.7071067811865476"},
      {"-(2)**2", "-4"},
      {"(-2)**2", "4"},
      {"2*3+4*5-6", "20"},
      {"2*3%4", "2"},
      {"100//7%3", "2"},
      {"", "ERR: "},
      {"   ", "ERR: "},
      {"()", "ERR: "},
      {"(1))", "ERR: "},
      {".", "ERR: "},
      {"...", "ERR: "},
      {"1..2", "ERR: "},
      {"1.2.3", "ERR: "},
      {"1+", "ERR: "},
      {"*1", "ERR: "},
      {"1 (2)", "ERR: "},
      {"2***3", "ERR: "},
      {"2* *3", "ERR: "},
      {"2/ /3", "ERR: "},
      {"2**", "ERR: "},
      {"5%", "ERR: "},
  });
}

TEST(Calc, SyntaxErrorWinsOverArithmeticError) {
  // The division by zero stands first in the text, yet the missing operand after "+" is what gets
  // reported, so an arithmetic error must not be returned before the whole text has been parsed.
  EXPECT_EQ(calc("1/0 +"), "ERR: syntax error: unexpected end of expression");
}

// Reals switch to exponent form below 0.0001 and from 1e+16 upwards. A product or a literal that
// is too large becomes "inf", unlike a power such as 10.0**400, which is an error.
TEST(Calc, RealPrinting) {
  check_cases({
      {"1/10000", "0.0001"},
      {"1/100000", "1e-05"},
      {"10**15*1.0", "1000000000000000.0"},
      {"123456789012345678/1", "1.2345678901234568e+17"},
      {"2**-1074*1.0", "5e-324"},
      {"-0.0", "-0.0"},
      {"0.0*-1", "-0.0"},
      {"-(0.0)+0.0", "0.0"},
      {"10.0**300*10.0**300", "inf"},
      {"-(10.0**300*10.0**300)", "-inf"},
      // inf - inf carries the sign bit on common hardware; it still prints "nan".
      {"10.0**300*10.0**300-10.0**300*10.0**300", "nan"},
      {"-(10.0**300*10.0**300-10.0**300*10.0**300)", "nan"},
      {"10**308*10.0", "inf"},
      {"1" + std::string(400, '0') + ".", "inf"},
      {"." + std::string(400, '0') + "1", "0.0"},
  });
}

// Neither 10**400 nor 10**399 fits a double, yet their quotient is 10.0, so the division cannot
// convert its operands first. The largest double is 2**1024-2**971, and 2**1024-2**970 lies
// halfway to 2**1024: one less rounds down to a printable value, the exact tie rounds up and is an
// error.
TEST(Calc, IntegerQuotientIsCorrectlyRounded) {
  check_cases({
      {"10**400/10**399", "10.0"},
      {"1/10**400", "0.0"},
      {"-1/10**400", "-0.0"},
      {"0/-5", "-0.0"},
      {"1/2**1074", "5e-324"},
      {"3/2**1076", "5e-324"},   // 0.75 of the smallest subnormal rounds up
      {"1/2**1075", "0.0"},      // exactly half rounds to even, i.e. zero
      {"(2**53+1)/1", "9007199254740992.0"},  // tie goes to the even neighbour
      {"(2**53+3)/1", "9007199254740996.0"},
      {"(2**1024-2**970-1)/1", "1.7976931348623157e+308"},
      {"(2**1024-2**970)/1", "ERR: "},  // rounds up to 2**1024
      {"10**400/1", "ERR: "},
      {"10**400*1.0", "ERR: "},
      {"2**1023*1.0", "8.98846567431158e+307"},
  });
}

// With a base of 1, -1 or 0 the result is known without multiplying, so even an exponent of
// 10**100 is answered; it is even, which turns -1 into 1. The square of (-4)**0.5 keeps a tiny
// imaginary part because the root's real part is 1.2e-16 and not zero.
TEST(Calc, PowersOfReals) {
  check_cases({
      {"2**0.5", "1.4142135623730951"},
      {"4**0.5", "2.0"},
      {"(-2)**-1", "-0.5"},
      {"(-2.0)**3", "-8.0"},
      {"10.0**400", "ERR: "},
      {"10.0**-400", "0.0"},
      {"(-1)**(10**100)", "1"},
      {"1**(10**100)", "1"},
      {"0**(10**100)", "0"},
      {"(-1.0)**(10**100)", "1.0"},
      {"((-4)**0.5)**2", "(-4+4.898587196589413e-16j)"},
  });
}

// The limit counts digits and not the sign, for literals and results alike: 10**4299 has 4300
// digits and is printed, 10**4300 has one more and is refused.
TEST(Calc, DigitLimits) {
  const std::string digits4300(4300, '7');
  check_cases({
      {digits4300, digits4300},
      {digits4300 + "7", "ERR: "},
      {"-" + digits4300, "-" + digits4300},
      {"10**4299", "1" + std::string(4299, '0')},
      {"10**4300", "ERR: integer result has more than 4300 digits"},
      // Intermediate values may be longer than any printed one.
      {"10**5000//10**4000", "1" + std::string(1000, '0')},
      {"(10**5000+7)%10", "7"},
  });
}

// 3**1300000 has about 620,000 digits, far more than may be printed, but the results here are
// short. In the third row the quotient lies just below 3 and rounds to 3.0.
TEST(Calc, BigIntermediatesWithinTheBoundAreComputed) {
  check_cases({
      {"(3**1300000+2**1000000)%999983", "593973"},
      {"(3**1300000//(7**300000+1))%999983", "438187"},
      {"3**1300000/(3**1299999+1)", "3.0"},
      {"2**14284%10**12", "265823010816"},
  });
  // 14284 * log10(2) is about 4299.9, which makes this the largest power of two that still fits
  // the limit of 4300 digits.
  EXPECT_EQ(calc("2**14284").size(), 4300u);
}

TEST(Calc, HugeWorkIsRefused) {
  for (const char* e : {"9**9**9", "2**(2**40)", "(2**2000000)*(2**2000000)", "(-3)**10000000",
                        "(2**2000000+2**2000000)*(2**2000000)"}) {
    SCOPED_TRACE(e);
    const std::string got = calc(e);
    // Compares the start alone, so the message may go on after these words.
    EXPECT_EQ(got.rfind("ERR: result too large to compute", 0), 0u) << got;
  }
  // Each term is below 7, so the sum stays small, and a single 2**1900000 is smaller than the
  // 3**1300000 computed above. What must trigger the refusal is the work adding up over 200 terms.
  std::string chain;
  for (int i = 0; i < 200; ++i) chain += "2**1900000%7+";
  chain += "0";
  EXPECT_EQ(calc(chain).rfind("ERR: result too large to compute", 0), 0u);
}

// Parentheses may nest 200 deep, and 201 is an error. A chain of powers groups from the right, so
// each "**" goes one level deeper and hits the same limit. Signs and sums do not: an odd count of
// minus signs gives -1, and 1 plus 100000 ones gives 100001.
TEST(Calc, DeepAndLongInputsNeitherCrashNorOverflowTheStack) {
  EXPECT_EQ(calc(std::string(200, '(') + "1" + std::string(200, ')')), "1");
  EXPECT_EQ(calc(std::string(201, '(') + "1" + std::string(201, ')')), "ERR: expression nested too deeply");
  EXPECT_TRUE(is_error(calc(std::string(100000, '('))));
  std::string powers;
  for (int i = 0; i < 100000; ++i) powers += "1**";
  EXPECT_EQ(calc(powers + "1"), "ERR: expression nested too deeply");
  EXPECT_EQ(calc(std::string(100001, '-') + "1"), "-1");
  std::string sum = "1";
  for (int i = 0; i < 100000; ++i) sum += "+1";
  EXPECT_EQ(calc(sum), "100001");
}

// ---------------------------------------------------------------------------
// Differential test: random expressions against python3, whose arithmetic and
// float printing the calculator follows.

class ExpressionGenerator {
 public:
  explicit ExpressionGenerator(unsigned seed) : rng_(seed) {}

  // The private methods follow the grammar from the loosest binding to the tightest: sum, term,
  // unary, power, atom, and back to sum inside parentheses. The syntax is valid, but the value may
  // still be an error such as a division by zero.
  std::string valid() { return sum(0); }

  // A valid expression with one character deleted, replaced or inserted.
  std::string mutated() {
    std::string e = valid();
    // May equal the length, which is a place for insertion but not for the other two changes;
    // those then leave the expression as it was.
    const std::size_t at = pick(e.size() + 1);
    switch (pick(3)) {
      case 0:
        if (at < e.size()) e.erase(at, 1);
        break;
      case 1:
        if (at < e.size()) e[at] = alphabet_char();
        break;
      default:
        e.insert(e.begin() + long(at), alphabet_char());
    }
    return e;
  }

  std::string noise() {
    std::string e;
    for (std::size_t n = 1 + pick(8); n > 0; --n) e += alphabet_char();
    return e;
  }

 private:
  // Plain modulo on the engine's output avoids the standard distributions, whose results differ
  // between libraries. The check keeps n = 0 from dividing by zero.
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : rng_() % n; }
  bool chance(unsigned percent) { return rng_() % 100 < percent; }
  // The literal holds 19 characters, the blank last; the number must change with it, or characters
  // go missing or the terminating NUL gets drawn.
  char alphabet_char() { return "0123456789+-*/().% "[pick(19)]; }
  std::string blank() { return chance(20) ? " " : ""; }

  // May begin with 0, so integer() and real() put a non-zero digit in front where a leading zero
  // would matter.
  std::string digits(std::size_t n) {
    std::string s;
    for (; n > 0; --n) s += char('0' + pick(10));
    return s;
  }

  // Reaches 25 digits, one plus up to 24, which is beyond 64 bits. No number starts with a
  // superfluous zero, since "007" is a syntax error.
  std::string integer() {
    switch (pick(6)) {
      case 0: return "0";
      case 1: return std::to_string(pick(3));
      case 2: return std::to_string(1 + pick(9)) + digits(pick(25));
      default: return std::to_string(1 + pick(20));
    }
  }

  std::string real() {
    switch (pick(6)) {
      case 0: return "0.0";
      case 1: return "." + digits(1 + pick(4));
      case 2: return std::to_string(pick(100)) + ".";
      case 3: return std::to_string(1 + pick(9)) + digits(pick(18)) + "." + digits(pick(5));
      default: return std::to_string(pick(50)) + "." + digits(1 + pick(3));
    }
  }

  std::string signs() {
    std::string s;
    while (chance(25)) s += chance(50) ? "-" : "+";
    return s;
  }

  // Exponents stay small (or are reals) so python never computes a huge power.
  std::string exponent() {
    static const char* const special[] = {"0", "1", "2", "3", "0.5", "1.5", "-1", "-2", "300", "1000", "-1075",
                                          "0.25", "(1/3)", "53", "64", "100", "101", "-0.0", "2.5"};
    if (chance(40)) return signs() + special[pick(std::size(special))];
    return signs() + (chance(30) ? real() : std::to_string(pick(13)));
  }

  // Values at the edges: infinities, NaN, subnormals, integers beyond 2**53.
  std::string special() {
    // The alphabet has no letters, so infinity has to be written as an overflowing product and NaN
    // as the difference of two infinities.
    static const char* const values[] = {"(10.**300*10.**300)", "(-(10.**300*10.**300))",
                                         "(10.**300*10.**300-10.**300*10.**300)", "(2**-1074*1.0)",
                                         "(2**53+1)", "(10**30)", "(2**1023*1.0)", "(-8)", "(-2.5)"};
    return values[pick(std::size(values))];
  }

  // The depth grows with each parenthesised sum and stops at three; without the bound the
  // recursion could run on at random.
  std::string atom(int depth) {
    if (depth < 3 && chance(25)) return "(" + blank() + sum(depth + 1) + blank() + ")";
    if (chance(8)) return special();
    return chance(35) ? real() : integer();
  }

  std::string power(int depth) {
    std::string s = atom(depth);
    if (!chance(25)) return s;
    // A negative base with a fractional exponent makes a complex number.
    if (chance(25)) s = "(-" + s + ")";
    // The base is an atom without a sign, because -2**2 means -(2**2). A negative base needs the
    // parentheses added above.
    return s + blank() + "**" + blank() + exponent();
  }

  std::string unary(int depth) { return signs() + power(depth); }

  std::string term(int depth) {
    static const char* const ops[] = {"*", "/", "//", "%"};
    std::string s = unary(depth);
    while (chance(35)) s += blank() + ops[pick(4)] + blank() + unary(depth);
    return s;
  }

  std::string sum(int depth) {
    std::string s = term(depth);
    while (chance(35)) s += blank() + (chance(50) ? "+" : "-") + blank() + term(depth);
    return s;
  }

  std::mt19937 rng_;
};

// Prints exactly one line for each input line, which lets the results be matched by index. The
// [:-1] drops the empty piece after the last newline but keeps blank expressions. SKIP marks
// values that are no numbers and failures outside arithmetic and syntax.
const char* const PYTHON_ORACLE = R"(import sys, warnings
warnings.simplefilter("ignore")
for line in sys.stdin.read().split("\n")[:-1]:
    try:
        # Leading blanks would be indentation to python; calc ignores them.
        v = eval(compile(line.lstrip(" "), "<calc>", "eval"), {"__builtins__": {}})
        out = repr(v) if type(v) in (int, float, complex) else "SKIP"
    except (SyntaxError, ArithmeticError, ValueError, TypeError):
        out = "ERR"
    except Exception:
        out = "SKIP"
    print(out)
)";

// Holds the script, input and output of one oracle run. The random number and the process id in
// the name keep test runs at the same time apart.
class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("calc_test_" + std::to_string(std::random_device{}()) + "_" + std::to_string(::getpid()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // Passing an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::vector<std::string> python_results(const std::vector<std::string>& expressions) {
  TempDir dir;
  {
    // The temporary stream closes at the end of this statement and `in` at the end of the block,
    // so both files are fully written before python3 reads them.
    std::ofstream(dir / "oracle.py") << PYTHON_ORACLE;
    std::ofstream in(dir / "in.txt");
    for (const auto& e : expressions) in << e << "\n";
  }
  const std::string command = "python3 '" + (dir / "oracle.py").string() + "' < '" + (dir / "in.txt").string() +
                              "' > '" + (dir / "out.txt").string() + "'";
  // An empty list makes the caller's size check fail instead of passing a partial answer on.
  if (std::system(command.c_str()) != 0) return {};
  std::vector<std::string> lines;
  std::ifstream out(dir / "out.txt");
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return lines;
}

TEST(Calc, AgreesWithPython) {
  ExpressionGenerator gen(20240611);
  std::vector<std::string> expressions;
  for (int i = 0; i < 4000; ++i) {
    // Of every ten expressions seven are valid, two mutated and one noise: 2800, 800 and 400 in
    // all.
    const unsigned kind = unsigned(i) % 10;
    expressions.push_back(kind < 7 ? gen.valid() : kind < 9 ? gen.mutated() : gen.noise());
  }
  // The oracle is the host's python3; a Windows build run under wine has none.
  if (std::system("python3 --version") != 0) GTEST_SKIP() << "no python3 to compare with";
  const std::vector<std::string> expected = python_results(expressions);
  // Has to stop the test here: the loop indexes both lists with the same i, and one missing line
  // would pair every later answer with the wrong expression.
  ASSERT_EQ(expected.size(), expressions.size()) << "python3 did not answer every expression";

  int compared = 0;
  int values = 0;
  for (std::size_t i = 0; i < expressions.size(); ++i) {
    const std::string& want = expected[i];
    // Not arithmetic (tuples, Ellipsis), or a complex value python prints without
    // its zero real part: both are ours to decide.
    if (want == "SKIP" || (want.back() == 'j' && want.front() != '(')) continue;
    const std::string got = calc(expressions[i]);
    // The bound on work is calc's own, so python may well have a value where calc refuses.
    if (got.rfind("ERR: result too large to compute", 0) == 0) continue;
    SCOPED_TRACE("expression: " + expressions[i]);
    ++compared;
    // Whether there is an error must agree, but the wording is not compared.
    if (want == "ERR") {
      EXPECT_TRUE(is_error(got)) << "python raised, calc answered " << got;
    } else {
      ++values;
      EXPECT_EQ(got, want);
    }
  }
  // Guard against a generator that drifted into producing only errors.
  EXPECT_GT(values, 1000);
  // At most 499 of the 4000 expressions may be skipped, so the exceptions above cannot quietly
  // swallow the comparison.
  EXPECT_GT(compared, 3500);
}

}  // namespace
