// Figures of the documents index on a corpus folder (bench/docs_corpus.py makes one);
// bench/docs_bench.sh runs them all beside the sqlite3 shell's own FTS5 import of the
// same files.
//
//   docs_bench index  BASE CORPUS      index from scratch: wall time, peak RSS, counts
//   docs_bench update BASE CORPUS N    touch N files, then update: wall time
//   docs_bench query  BASE RUNS        RUNS searches of assorted questions: median, worst
//   docs_bench turn   BASE RUNS        a turn's whole lookup (open, search, budget): median
//   docs_bench kill   BASE CORPUS K    K kills -9 at random points of indexing, then
//                                      integrity_check, duplicates and the final counts
#include "core/agent/documents.h"
#include "core/base/text.h"
#include "core/state/docs/index.h"
#include "core/state/docs/sqlite.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace quindle;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs one measurement per process on a documents index, picked by the first argument, and reports
// through printed figures and the exit code. The index command has to come before query and turn:
// it fills the collection named bench and saves its definition, and those two then look the
// collection up by name. The update and kill commands bring the same collection up to date from
// the corpus folder, after changed files or killed runs. Timings pair the wall clock with the
// process's CPU time, both taken as differences between two readings.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of this process so far: on the shared, loaded machine wall times also hold
// the waits for a core.
double cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Seconds and microseconds are scaled apart to milliseconds: 1 s and 250,000 µs give 1000 + 250
  // = 1250. User and system time are summed; child processes are not included.
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

docs::Collection corpus_collection(const char* corpus) {
  return {"bench", {text::from_path(fs::absolute(corpus))}, {}};
}

docs::Index open_index(const char* base) {
  docs::Index index;
  if (index.open(base) != docs::OpenStatus::ok) {
    std::fprintf(stderr, "cannot open the index: %s\n", index.error().c_str());
    std::exit(1);
  }
  return index;
}

const std::vector<std::string> kQuestions = {
    "What is the budget of the migration project?", "server latency cache memory", "release schedule for the quarter",
    "How does the worker queue handle backup?",     "数据库的索引",                   "customer contract invoice review",
    "network policy document",                      "国家发展",                       "thread channel",
    "What did the research analysis say about the market?"};

int index_command(const char* base, const char* corpus) {
  docs::Index index = open_index(base);
  // The turn's lookup finds the collection by name in docs.json.
  docs::save_collections(base, {corpus_collection(corpus)});
  const auto start = Clock::now();
  const double cpu_start = cpu_ms();
  const docs::UpdateReport report = index.update(corpus_collection(corpus));
  const double took = ms_since(start);
  const docs::Summary summary = index.summary("bench");
  std::printf("index: %.2f s (CPU %.2f s), peak RSS %.1f MB, %zu files, %lld chunks, ok %d\n", took / 1000,
              (cpu_ms() - cpu_start) / 1000, peak_rss_kb() / 1024.0, report.found,
              static_cast<long long>(summary.chunks), report.ok);
  return report.ok ? 0 : 1;
}

int update_command(const char* base, const char* corpus, int touched) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  // Directory iteration has no promised order; sorting lets the fixed seed pick the same files on
  // each run over the same corpus.
  std::sort(files.begin(), files.end());
  std::mt19937 rng(7);
  // Files are drawn with replacement, so N touches can reach fewer than N files. An empty corpus
  // ends the loop before the modulo could divide by zero.
  for (int i = 0; i < touched && !files.empty(); ++i) {
    const fs::path& file = files[rng() % files.size()];
    FILE* out = std::fopen(file.c_str(), "ab");
    std::fprintf(out, "\nAn added line %d about the quokka.\n", i);
    std::fclose(out);
  }
  docs::Index index = open_index(base);
  const auto start = Clock::now();
  const double cpu_start = cpu_ms();
  const docs::UpdateReport report = index.update(corpus_collection(corpus));
  std::printf("update after touching %d files: %.0f ms (CPU %.0f ms; %zu read, %zu unchanged)\n", touched,
              ms_since(start), cpu_ms() - cpu_start, report.indexed, report.unchanged);
  return report.ok ? 0 : 1;
}

// Takes a copy because it sorts. With an even number of runs the median is the upper of the middle
// two: 10 runs give index 5, the sixth smallest. The cpu argument is the total over all runs.
void print_times(const char* what, std::vector<double> times, double cpu) {
  std::sort(times.begin(), times.end());
  std::printf("%s: median %.1f ms, worst %.1f ms, CPU %.1f ms a run, over %zu runs\n", what, times[times.size() / 2],
              times.back(), cpu / static_cast<double>(times.size()), times.size());
}

int query_command(const char* base, int runs) {
  docs::Index index = open_index(base);
  std::vector<double> times;
  std::size_t hits = 0;
  const double cpu_start = cpu_ms();
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    // The questions are taken in turn: with ten of them, run 12 asks the one at index 2. Summing
    // the hits also lets the command fail when no search found anything.
    hits += index.search("bench", kQuestions[static_cast<std::size_t>(i) % kQuestions.size()], 24).size();
    times.push_back(ms_since(start));
  }
  print_times("query (24 best chunks)", times, cpu_ms() - cpu_start);
  return hits > 0 ? 0 : 1;
}

int turn_command(const char* base, int runs) {
  std::vector<double> times;
  const double cpu_start = cpu_ms();
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    // Opening belongs to the measured time here, so no index is kept between runs, unlike in
    // query_command.
    const documents::Lookup lookup =
        documents::look_up(base, "bench", kQuestions[static_cast<std::size_t>(i) % kQuestions.size()]);
    times.push_back(ms_since(start));
    if (!lookup.error.empty()) {
      std::fprintf(stderr, "%s\n", lookup.error.c_str());
      return 1;
    }
  }
  print_times("turn lookup (open, search, 6000-character budget)", times, cpu_ms() - cpu_start);
  return 0;
}

int kill_command(const char* base, const char* corpus, int kills) {
  std::mt19937 rng(11);
  for (int k = 0; k < kills; ++k) {
    // The parent holds no index at this point: the one opened below goes out of scope at the end
    // of each round. SQLite connections must not be carried across a fork.
    const pid_t child = fork();
    if (child == 0) {
      docs::Index index = open_index(base);
      index.update(corpus_collection(corpus));
      // _exit leaves output buffers copied from the parent unflushed, so the parent's lines are
      // not printed twice.
      _exit(0);
    }
    // Waits between 200 and 1,699 ms. A child that finishes sooner stays a zombie until waitpid,
    // so the kill does nothing and its status reads as a normal exit.
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 1500));
    kill(child, SIGKILL);
    int status = 0;
    // Waiting makes sure the child is gone, and its file locks with it, before the index is opened
    // again.
    waitpid(child, &status, 0);
    docs::Index index = open_index(base);
    std::printf("kill %d: %s, %lld files indexed so far\n", k + 1, WIFSIGNALED(status) ? "killed" : "had finished",
                static_cast<long long>(index.summary("bench").files));
  }
  docs::Index index = open_index(base);
  const docs::UpdateReport report = index.update(corpus_collection(corpus));
  sqlite::Statement check(index.database(), "PRAGMA integrity_check");
  check.step();
  sqlite::Statement twice(index.database(),
                          "SELECT count(*) FROM (SELECT path FROM files GROUP BY collection, path HAVING count(*) > 1)");
  twice.step();
  // A difference of counts: 120 text rows against 118 chunks would give 2. Any value but 0 fails
  // the run.
  sqlite::Statement orphans(index.database(),
                            "SELECT (SELECT count(*) FROM chunk_text) - (SELECT count(*) FROM chunks)");
  orphans.step();
  std::printf("resumed: %zu read, %zu unchanged; integrity_check %s; paths twice %lld; text rows without chunk %lld\n",
              report.indexed, report.unchanged, check.text(0).c_str(), static_cast<long long>(twice.integer(0)),
              static_cast<long long>(orphans.integer(0)));
  return check.text(0) == "ok" && twice.integer(0) == 0 && orphans.integer(0) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // argc counts the program name and the mode too, so two operands make 4. A wrong count falls
  // through to the usage message.
  if (mode == "index" && argc == 4) return index_command(argv[2], argv[3]);
  if (mode == "update" && argc == 5) return update_command(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "query" && argc == 4) return query_command(argv[2], std::atoi(argv[3]));
  if (mode == "turn" && argc == 4) return turn_command(argv[2], std::atoi(argv[3]));
  if (mode == "kill" && argc == 5) return kill_command(argv[2], argv[3], std::atoi(argv[4]));
  std::fprintf(stderr, "usage: see the head of bench/docs_bench.cpp\n");
  return 2;
}
