// The team library on a generated folder of .md and .txt files with a Zipf vocabulary:
// indexing with the lexical embedder and with the generated test model, beside FTS5 alone
// indexing the same chunks; then library_search in a warm `tr mcp` and as `tr library
// search` processes, beside FTS5 bm25 alone on the same chunks and `rg -F` over the folder.
// Indexing is also timed as the user runs it, on that folder and on many small notes (a title
// line and 40 lines): `tr library add` against a sqlite3 process building an FTS5 index of the
// same files, wall and processor time, beside FTS5 alone in this process on the chunks.
// A plain program that prints its tables.
//
//   library_bench [files (5000)] [megabytes (200)] [files for the test model (200)] [queries (40)]
//                 [small notes (3000)]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include "test_model.hpp"
#include "tr_core/base/json.hpp"
#include "tr_test.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Builds its input folders, times the `tr` binary on them and keeps the numbers in memory until
// the tables are printed at the end of main. Order matters: the adds write library databases under
// the work folder, and the later FTS5 measurements and searches read those same databases. Child
// processes are measured by comparing resource counters before and after each run, work inside
// this process by a steady clock. A failed add, sqlite3 run or mcp search is reported on stderr
// and its time still enters the tables.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Words made of syllables, ranked; the k-th is drawn with weight 1/k.
struct Vocabulary {
  std::vector<std::string> words;
  std::discrete_distribution<std::size_t> pick;
  explicit Vocabulary(std::size_t n) {
    static const char* kSyllables[] = {"ka", "lo",  "mi", "ren", "tu", "sa",  "vor", "el", "din", "qua",
                                       "po", "bri", "an", "tes", "ul", "gor", "ne",  "fi", "ta",  "mon"};
    std::vector<double> weights;
    for (std::size_t i = 0; i < n; ++i) {
      std::string w;
      // Starting at 20 gives a word at least two base-20 digits, and so two syllables, lowest
      // digit first: i = 0 is 20, digits 0 and 1, "kalo"; i = 1 is 21, "lolo". With 50000 words
      // the largest x is 50019, four syllables.
      std::size_t x = i + 20;
      while (x > 0) {
        w += kSyllables[x % 20];
        x /= 20;
      }
      words.push_back(w);
      weights.push_back(1.0 / static_cast<double>(i + 1));
    }
    pick = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }
};

std::uint64_t generate(const fs::path& dir, std::size_t files, std::uint64_t bytes, Vocabulary& vocab,
                       std::mt19937_64& rng) {
  // Integer division: 200 MB over 5000 files is 41943 bytes a file. Lines are added whole until
  // that size is reached, so files run slightly over and the returned total, not `bytes`, is the
  // true size.
  std::uint64_t per_file = bytes / files, total = 0;
  for (std::size_t i = 0; i < files; ++i) {
    fs::path p = dir / fmt::format("d{:02}", i % 50) / fmt::format("doc{}.{}", i, i % 2 ? "txt" : "md");
    fs::create_directories(p.parent_path());
    std::string text;
    while (text.size() < per_file) {
      // Gives 6 to 13 words a line.
      std::size_t n = 6 + rng() % 8;
      for (std::size_t k = 0; k < n; ++k) {
        if (k) text += ' ';
        text += vocab.words[vocab.pick(rng)];
      }
      text += '\n';
    }
    tr_test::write_file(p, text);
    total += text.size();
  }
  return total;
}

// Notes of a title line and `lines` lines of words, about 4 KiB each at 40 lines.
std::uint64_t generate_notes(const fs::path& dir, std::size_t files, std::size_t lines, Vocabulary& vocab,
                             std::mt19937_64& rng) {
  // Sums the real sizes, since word lengths vary and the size of a note is not fixed beforehand.
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < files; ++i) {
    fs::path p = dir / fmt::format("n{:02}", i % 30) / fmt::format("note{}.md", i);
    fs::create_directories(p.parent_path());
    std::string text = "#";
    for (int k = 0; k < 5; ++k) text += " " + vocab.words[vocab.pick(rng)];
    text += "\n\n";
    for (std::size_t l = 0; l < lines; ++l) {
      for (int k = 0; k < 15; ++k) text += (k ? " " : "") + vocab.words[vocab.pick(rng)];
      text += '\n';
    }
    tr_test::write_file(p, text);
    total += text.size();
  }
  return total;
}

// Processor time of the children waited for so far, user and system, in milliseconds, and the
// megabytes they wrote to disk.
std::pair<double, double> children_cpu_ms_and_written() {
  // RUSAGE_CHILDREN counts children that have ended and been waited for, so a child still running
  // adds nothing yet. The counters only grow, which is why callers use differences.
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
  };
  // ru_oublock counts blocks of 512 bytes: 2048 blocks make 1 MB.
  return {ms(u.ru_utime) + ms(u.ru_stime), static_cast<double>(u.ru_oublock) * 512.0 / (1 << 20)};
}

// wall and cpu are milliseconds, written is megabytes of 2^20 bytes. cpu can exceed wall when a
// child works on several threads.
struct Spent {
  double wall = 0, cpu = 0, written = 0;
};

// One child's wall and processor time and what it wrote.
template <class F>
Spent spent(F run) {
  // Read before the clock starts and again after it is read, so the two getrusage calls stay out
  // of the wall time. `run` must wait for its child before returning, or the child's share is
  // lost; any other child reaped meanwhile would be counted too.
  const auto [cpu, written] = children_cpu_ms_and_written();
  const auto t = Clock::now();
  run();
  const double wall = ms_since(t);
  const auto [cpu_after, written_after] = children_cpu_ms_and_written();
  return {wall, cpu_after - cpu, written_after - written};
}

// FTS5 alone over the chunks the library stored in `db_file`, in this process; milliseconds.
double fts5_over_chunks(const fs::path& db_file, const fs::path& fts_file, std::size_t* count = nullptr,
                        std::uint64_t* text_bytes = nullptr) {
  std::vector<std::string> chunks;
  {
    // The chunks are copied into memory and this database closed before the clock starts, so
    // reading the library is not part of the result.
    SQLite::Database db(db_file.string());
    SQLite::Statement q(db, "SELECT text FROM chunks");
    while (q.executeStep()) chunks.push_back(q.getColumn(0).getString());
  }
  if (count) *count = chunks.size();
  // Adds to the caller's number and does not reset it, so the caller must start it at zero.
  if (text_bytes)
    for (const auto& c : chunks) *text_bytes += c.size();
  SQLite::Database db(fts_file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("CREATE VIRTUAL TABLE t USING fts5(text)");
  auto t = Clock::now();
  // One transaction for all rows, or SQLite would commit after every insert and the time would
  // mostly be that of the commits. The commit itself is inside the measured time.
  SQLite::Transaction tx(db);
  SQLite::Statement ins(db, "INSERT INTO t (text) VALUES (?1)");
  for (const auto& c : chunks) {
    ins.bind(1, c);
    ins.exec();
    // A stepped statement must be reset before it can be bound again.
    ins.reset();
  }
  tx.commit();
  return ms_since(t);
}

// A sqlite3 process building an FTS5 index of every file under `dir`, as one would by hand.
void fts5_process(const fs::path& dir, const fs::path& fts_file) {
  // fsdir is a table function of the sqlite3 shell that walks the folder recursively. It lists
  // directories as well, with NULL data, and the WHERE clause leaves those out. `fts_file` must
  // not hold a table `t` yet, so each call gets a file of its own.
  auto r = tr_test::run({"/usr/bin/sqlite3", fts_file.string(),
                         "CREATE VIRTUAL TABLE t USING fts5(path, body); INSERT INTO t SELECT name, data FROM "
                         "fsdir('" +
                             dir.string() + "') WHERE data IS NOT NULL;"});
  if (r.status != 0) std::fprintf(stderr, "sqlite3 failed (%d): %s\n", r.status, r.err.c_str());
}

struct Timing {
  double p50 = 0, p95 = 0;
};
// Takes a copy because it sorts. The index is q times the count, rounded down: with 40 times p50
// is entry 20 and p95 entry 38, counted from zero. The list must hold at least one time.
Timing percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
  };
  return {at(0.50), at(0.95)};
}

// A value of nullopt removes the variable, so settings in the caller's shell do not leak into the
// measured `tr`. With TR_LIBRARY_HOME gone the library lands in `home`/library, where main opens
// library.db.
tr_test::RunOptions env_for(const fs::path& home, const fs::path& models) {
  tr_test::RunOptions o;
  o.env["TALLOWREACH_HOME"] = home.string();
  o.env["TR_MEMORY_HOME"] = (home / "memory").string();
  o.env["TR_MEMORY_ENV"] = std::nullopt;
  o.env["TR_LIBRARY_HOME"] = std::nullopt;
  o.env["TR_MODELS_DIR"] = models.string();
  o.env["TR_TEAM_ID"] = std::nullopt;
  // Ten hours, so that a large folder given on the command line is not cut short.
  o.timeout_secs = 36000;
  return o;
}

// `tr mcp` kept running, asked over its standard input and output.
class McpChild {
 public:
  McpChild(const fs::path& home, const fs::path& models) {
    // `in` carries requests to the child and `out` its replies; index 0 is the end to read from,
    // index 1 the end to write to.
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // The child must not keep the writing end of its own input, or it would never see end of
      // file when the parent closes its side, and the destructor would wait forever.
      close(in[1]);
      close(out[0]);
      for (const auto& [k, v] : env_for(home, models).env) {
        if (v)
          setenv(k.c_str(), v->c_str(), 1);
        else
          unsetenv(k.c_str());
      }
      std::string tr = (tr_test::bin_dir() / "tr").string();
      execl(tr.c_str(), tr.c_str(), "mcp", nullptr);
      // Reached when execl fails. _exit skips the exit handlers and the stdio buffers inherited
      // from the parent, which would otherwise be flushed twice.
      _exit(127);
    }
    // With the parent's copy of out[1] closed, a child that dies shows up as end of file in ask()
    // and not as an endless wait.
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    ask(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
    // A notification gets no reply, so it is written directly; ask() would block waiting for a
    // line.
    std::fputs("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n", to_);
    std::fflush(to_);
  }
  ~McpChild() {
    // Closing the input first gives the child end of file, its signal to stop. waitpid has no time
    // limit, so the destructor returns once the child has ended.
    std::fclose(to_);
    std::fclose(from_);
    waitpid(pid_, nullptr, 0);
  }
  // One line out, one line back, so `line` must hold no newline. The flush is needed because stdio
  // buffers writes to a pipe. If the child ends early, the text read so far is returned, possibly
  // empty.
  std::string ask(const std::string& line) {
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
    std::string reply;
    int c;
    while ((c = std::fgetc(from_)) != EOF && c != '\n') reply += static_cast<char>(c);
    return reply;
  }
  std::string search(const std::string& query, int id) {
    tr_core::json::Value req = {{"jsonrpc", "2.0"},
                                {"id", id},
                                {"method", "tools/call"},
                                {"params", {{"name", "library_search"}, {"arguments", {{"query", query}}}}}};
    return ask(tr_core::json::write(req));
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// Turns "kalo lolo" into "kalo" OR "lolo", each word in double quotes so that FTS5 reads it as
// text and not as an operator. Words under two bytes are dropped, which also skips the empty ones
// between repeated spaces; no words left gives an empty string.
std::string fts_query(const std::string& q) {
  std::string out;
  std::size_t start = 0;
  while (start < q.size()) {
    std::size_t end = q.find(' ', start);
    if (end == std::string::npos) end = q.size();
    if (end - start >= 2) out += (out.empty() ? "" : " OR ") + ("\"" + q.substr(start, end - start) + "\"");
    start = end + 1;
  }
  return out;
}

void row(const char* what, const std::string& a, const std::string& b) {
  std::printf("| %-52s | %18s | %18s |\n", what, a.c_str(), b.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t files = argc > 1 ? std::stoul(argv[1]) : 5000;
  std::uint64_t megabytes = argc > 2 ? std::stoul(argv[2]) : 200;
  std::size_t model_files = argc > 3 ? std::stoul(argv[3]) : 200;
  std::size_t queries = argc > 4 ? std::stoul(argv[4]) : 40;
  std::size_t notes = argc > 5 ? std::stoul(argv[5]) : 3000;

  tr_test::TempDir work;
  // A fixed seed, so runs of the same build with the same arguments get the same text. The three
  // generators share this one stream, so changing their order changes the contents of the folders.
  std::mt19937_64 rng(50);
  Vocabulary vocab(50000);
  fs::path folder = work / "folder";
  std::uint64_t bytes = generate(folder, files, megabytes << 20, vocab, rng);
  fs::path small = work / "small";
  // The total is scaled so that these files have the size of those in the large folder: 41943
  // bytes times 200 files, about 8 MB by default.
  std::uint64_t small_bytes = generate(small, model_files, (megabytes << 20) / files * model_files, vocab, rng);
  // This folder is never created, so `tr` finds no model files there and falls back to the lexical
  // embedder.
  fs::path no_models = work / "no-models";
  fs::path models = work / "models";
  tr_test::write_test_model(models, 6, false);

  fs::path notes_dir = work / "notes";
  std::uint64_t notes_bytes = generate_notes(notes_dir, notes, 40, vocab, rng);

  // Each call needs a fresh `home`, or the add would meet a library that is already filled. The
  // time includes starting the process.
  auto index = [&](const fs::path& home, const fs::path& m, const fs::path& what) {
    return spent([&] {
      auto r = tr_test::run_tr({"library", "add", what.string()}, env_for(home, m));
      if (r.status != 0) std::fprintf(stderr, "add failed: %s\n", r.err.c_str());
    });
  };
  const Spent lexical = index(work / "lex", no_models, folder);
  double lexical_ms = lexical.wall;
  double model_ms = index(work / "model", models, small).wall;
  const Spent notes_add = index(work / "notes-lex", no_models, notes_dir);

  // FTS5 alone over the chunks the library made, and as a process over the same files.
  std::size_t chunk_count = 0;
  std::uint64_t chunk_bytes = 0, notes_chunk_bytes = 0;
  double fts_index_ms =
      fts5_over_chunks(work / "lex" / "library" / "library.db", work / "fts.db", &chunk_count, &chunk_bytes);
  double notes_fts_ms = fts5_over_chunks(work / "notes-lex" / "library" / "library.db", work / "notes-fts.db", nullptr,
                                         &notes_chunk_bytes);
  // Runs after the adds have read the same files, so both read them with the file cache already
  // warm.
  const Spent folder_fts = spent([&] { fts5_process(folder, work / "fts-process.db"); });
  const Spent notes_fts = spent([&] { fts5_process(notes_dir, work / "notes-fts-process.db"); });

  // Queries: two or three words of the vocabulary, common and rare.
  std::vector<std::string> qs;
  // Queries alternate between two and three words, and every third draws from the 200 most
  // frequent. For i = 0 the indexes are 0 and 1009 % 200 = 9; for i = 1 they are 37, 1046 and
  // 2055.
  for (std::size_t i = 0; i < queries; ++i) {
    std::size_t n = 2 + i % 2;
    std::string q;
    for (std::size_t k = 0; k < n; ++k)
      q += (k ? " " : "") + vocab.words[(i * 37 + k * 1009) % (i % 3 == 0 ? 200 : 20000)];
    qs.push_back(q);
  }

  std::vector<double> mcp_ms, proc_ms, fts_ms, rg_ms;
  {
    // The block's end stops this process before the searches in separate processes are timed.
    McpChild mcp(work / "lex", no_models);
    mcp.search(qs[0], 1);  // loads the vectors once
    for (std::size_t i = 0; i < qs.size(); ++i) {
      auto t = Clock::now();
      // Id 0 went to initialize and 1 to the untimed first search, so these start at 2.
      std::string reply = mcp.search(qs[i], static_cast<int>(i) + 2);
      mcp_ms.push_back(ms_since(t));
      if (reply.find("\"isError\":false") == std::string::npos)
        std::fprintf(stderr, "search failed: %s\n", reply.c_str());
    }
  }
  for (const auto& q : qs) {
    auto t = Clock::now();
    tr_test::run_tr({"library", "search", q}, env_for(work / "lex", no_models));
    proc_ms.push_back(ms_since(t));
  }
  {
    SQLite::Database db((work / "lex" / "library" / "library.db").string());
    for (const auto& q : qs) {
      auto t = Clock::now();
      // Built inside the measured time, so compiling the SQL counts for every query.
      SQLite::Statement st(db,
                           "SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH ?1 ORDER BY bm25(chunks_fts) LIMIT 10");
      st.bind(1, fts_query(q));
      // SQLite produces rows as it is stepped, so the loop must run to the end for the whole query
      // to be timed.
      while (st.executeStep()) {
      }
      fts_ms.push_back(ms_since(t));
    }
  }
  for (const auto& q : qs) {
    auto t = Clock::now();
    // Takes the first word alone, since -F would look for the whole query as one exact string.
    // With -l, rg can leave a file at its first match.
    tr_test::run({"/usr/bin/rg", "-F", "-l", q.substr(0, q.find(' ')), folder.string()});
    rg_ms.push_back(ms_since(t));
  }

  double mb = static_cast<double>(bytes) / (1 << 20), small_mb = static_cast<double>(small_bytes) / (1 << 20);
  std::printf("%zu files, %.0f MB, %zu chunks; the test model on %zu files (%.1f MB); %zu queries\n\n", files, mb,
              chunk_count, model_files, small_mb, queries);
  row("indexing", "files/s", "MB/s");
  row("---", "---", "---");
  // Turns an amount and milliseconds into a rate per second: 5000 files in 20000 ms print as
  // 250.0.
  auto rate = [](double n, double ms) { return fmt::format("{:.1f}", n / (ms / 1000.0)); };
  row("tr library add, lexical embedder", rate(static_cast<double>(files), lexical_ms), rate(mb, lexical_ms));
  row("tr library add, test model (6 layers)", rate(static_cast<double>(model_files), model_ms),
      rate(small_mb, model_ms));
  row("FTS5 alone, the same chunks", rate(static_cast<double>(files), fts_index_ms), rate(mb, fts_index_ms));
  std::printf("\n");
  row("indexing as the user runs it, lexical embedder", fmt::format("{} files", files),
      fmt::format("{} notes, {:.0f} MB", notes, static_cast<double>(notes_bytes) / (1 << 20)));
  auto times = [](const char* what, const Spent& a, const Spent& b) {
    std::printf("| %-52s | %18s | %18s |\n", what, fmt::format("{:.0f} ms ({:.0f} cpu)", a.wall, a.cpu).c_str(),
                fmt::format("{:.0f} ms ({:.0f} cpu)", b.wall, b.cpu).c_str());
  };
  // a / b fills the folder's column and c / d that of the notes; above 1 means the first named
  // took longer.
  auto ratio = [](const char* what, double a, double b, double c, double d) {
    std::printf("| %-52s | %18s | %18s |\n", what, fmt::format("{:.2f}x", a / b).c_str(),
                fmt::format("{:.2f}x", c / d).c_str());
  };
  row("---", "---", "---");
  times("tr library add, a process", lexical, notes_add);
  times("sqlite3 building FTS5 of the files, a process", folder_fts, notes_fts);
  ratio("tr library add / sqlite3 FTS5, wall", lexical.wall, folder_fts.wall, notes_add.wall, notes_fts.wall);
  ratio("tr library add / sqlite3 FTS5, processor", lexical.cpu, folder_fts.cpu, notes_add.cpu, notes_fts.cpu);
  auto in_mb = [](double m) { return fmt::format("{:.1f} MB", m); };
  row("tr library add, written to disk", in_mb(lexical.written), in_mb(notes_add.written));
  row("sqlite3 FTS5, written to disk", in_mb(folder_fts.written), in_mb(notes_fts.written));
  // The library indexes its chunks (windows that overlap, each cut to a size), sqlite3 whole files.
  row("text in the full-text index: tr / sqlite3",
      fmt::format("{:.1f} / {:.1f} MB", static_cast<double>(chunk_bytes) / (1 << 20), mb),
      fmt::format("{:.1f} / {:.1f} MB", static_cast<double>(notes_chunk_bytes) / (1 << 20),
                  static_cast<double>(notes_bytes) / (1 << 20)));
  std::printf("| %-52s | %18s | %18s |\n", "FTS5 alone on the chunks, in this process",
              fmt::format("{:.0f} ms", fts_index_ms).c_str(), fmt::format("{:.0f} ms", notes_fts_ms).c_str());
  ratio("tr library add / FTS5 alone in this process", lexical.wall, fts_index_ms, notes_add.wall, notes_fts_ms);
  std::printf("\n");
  row("search", "p50 ms", "p95 ms");
  row("---", "---", "---");
  auto show = [&](const char* what, const std::vector<double>& ms) {
    auto p = percentiles(ms);
    row(what, fmt::format("{:.1f}", p.p50), fmt::format("{:.1f}", p.p95));
  };
  show("library_search in a warm tr mcp", mcp_ms);
  show("tr library search, one process each", proc_ms);
  show("FTS5 bm25 alone, the same chunks", fts_ms);
  show("rg -F -l over the folder", rg_ms);
  return 0;
}
