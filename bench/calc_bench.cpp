// Typical calculator requests should take microseconds; the costliest inputs
// a model can send must still answer well under a second.
#include "core/agent/calc.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using quindle::tools::calc;

// Times calc on fixed expressions, one benchmark for each name and string bound to run by
// BENCHMARK_CAPTURE. The strings are built at start-up, the long ones by repeat, so the loop times
// calc alone. No answer is checked; the last one becomes the label, cut to 48 characters, where a
// reader can compare it.
std::string repeat(const std::string& piece, int times, const std::string& tail) {
  std::string s;
  for (int i = 0; i < times; ++i) s += piece;
  return s + tail;
}

void run(benchmark::State& state, const std::string& expression) {
  std::string answer;
  for (auto _ : state) {
    answer = calc(expression);
    benchmark::DoNotOptimize(answer);
  }
  state.SetLabel(answer.substr(0, 48));
}

// Everyday arithmetic.
BENCHMARK_CAPTURE(run, small_int, std::string("1+2*3-4"));
BENCHMARK_CAPTURE(run, real_division, std::string("(17.5+2)/3*1.08"));
BENCHMARK_CAPTURE(run, mixed, std::string("(1234567*89)//7 % 13 + 2**-3 - 0.1*0.2"));
BENCHMARK_CAPTURE(run, big_power, std::string("2**100"));
BENCHMARK_CAPTURE(run, complex_root, std::string("(-8)**(1/3)"));
BENCHMARK_CAPTURE(run, unsafe, std::string("__import__('os')"));
BENCHMARK_CAPTURE(run, syntax_error, std::string("(1+2"));

// Largest printable results.
BENCHMARK_CAPTURE(run, print_4300_digits, std::string("7**5088"));
BENCHMARK_CAPTURE(run, exact_quotient_of_huge_ints, std::string("3**1300000/(3**1299999+1)"));

// Worst cases: refused at once, or the costliest work still allowed.
BENCHMARK_CAPTURE(run, tower, std::string("9**9**9"));
// Taking the remainder leaves one digit, so the cost lies in the power, of about 631,000 digits,
// and not in printing.
BENCHMARK_CAPTURE(run, largest_power, std::string("3**1323000%10"));
BENCHMARK_CAPTURE(run, largest_product, std::string("3**661000*3**661000%10"));
BENCHMARK_CAPTURE(run, largest_division, std::string("3**1323000//(3**661000+1)%10"));
// Each of the 40 terms is cut to a remainder below 7 before it is added, and the closing 0
// completes the last plus sign.
BENCHMARK_CAPTURE(run, power_chain, repeat("3**1300000%7+", 40, "0"));
BENCHMARK_CAPTURE(run, product_chain, repeat("3**650000*3**650000%7+", 40, "0"));
BENCHMARK_CAPTURE(run, division_chain, repeat("3**1300000//(3**650000+1)%7+", 40, "0"));
BENCHMARK_CAPTURE(run, increments_on_huge, "3**1300000" + repeat("+1", 50000, "%7"));
// 50,000 times two characters and the final 1 make 100,001 characters.
BENCHMARK_CAPTURE(run, long_sum_100k_chars, repeat("1+", 50000, "1"));
BENCHMARK_CAPTURE(run, long_real_sum_100k_chars, repeat("0.1+", 25000, "1"));
BENCHMARK_CAPTURE(run, deep_parentheses, repeat("(", 200, "1") + std::string(200, ')'));
BENCHMARK_CAPTURE(run, unbalanced_100k, std::string(100000, '('));

}  // namespace
