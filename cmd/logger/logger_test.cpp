/*
 * Drives the logger end to end and checks what arrives at its outputs. Settings go in through
 * init, entries through Info, Error, LogIf or a held logger, and the results are read back from a
 * log file, a file standing in for the console, or a websocket capture. The encoders and the file
 * openers are also called directly, without a process logger. The process logger and the websocket
 * syncer are shared by the whole process and outlast a test, so the fixture's tests call init
 * before they rely on any output.
 */
#include "cmd/logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cmd/logger/background_writer.h"
#include "cmd/logger/init_logging.h"
#include "cmd/logger/output.h"

namespace vorerero::logger {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as empty text, so a missing log shows up as zero lines.
std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A final newline adds no empty element: "a\nb\n" gives two lines. A last line without its newline
// is counted too.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The process's descriptors open on p.
int openDescriptorsOf(const fs::path& p) {
  // Stays 0 when /proc/self/fd can't be listed, because the iterator then starts at its end.
  int n = 0;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    // The kernel's links hold resolved paths, so p is resolved as well; a temporary directory
    // reached through a symlink would otherwise never match. The iterator's own descriptor points
    // at the fd directory and isn't counted.
    if (fs::read_symlink(fd.path(), lec) == fs::weakly_canonical(p)) ++n;
  }
  return n;
}

// Captures what the websocket output is handed.
struct WebSocketCapture {
  // Filled under mu. The tests read it without the lock once the logging call has returned, which
  // works because the syncer calls the function on the logging thread.
  std::vector<std::string> lines;
  std::mutex mu;
  // The syncer holds a single function, so captures must not overlap: a second one would take over
  // the first one's lines, and its destructor would leave none set.
  WebSocketCapture() {
    WebSocketLogOutput().SetBroadCastFunc([this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
  // The function holds this, so it has to be unset before lines and mu are destroyed.
  ~WebSocketCapture() { WebSocketLogOutput().SetBroadCastFunc(nullptr); }
};

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. Tests within one process
    // reuse the path, which TearDown empties between them.
    dir_ = fs::temp_directory_path() / fs::path("logger_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    console_ = dir_ / "console.out";
    consoleFD_ = ::open(console_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  void TearDown() override {
    ::close(consoleFD_);
    fs::remove_all(dir_);
  }
  // A non-empty readErr wins over s, so a case can pass valid settings and still make the read
  // fail. The default Error is empty and counts as success.
  void init(OutputSettings s, vorerero::Error readErr = {}) {
    InitLogging(
        Context::Background(),
        [&](const Context&) -> Result<OutputSettings> {
          if (readErr) return Unexpected(readErr);
          return s;
        },
        InitOptions{.ConsoleFD = consoleFD_});
  }
  fs::path dir_, console_;
  int consoleFD_ = -1;
};

// Runs first: nothing is logged through LogIf before InitLogging.
TEST_F(LoggingTest, LogIfBeforeInitWritesNothing) {
  // Fatal on purpose: once InitLogging has run, the silence checked below would no longer be due
  // to the missing initialization.
  ASSERT_FALSE(LoggingInitialized());
  WebSocketCapture ws;
  LogIf(Context::Background(), errors::New("early"));
  EXPECT_TRUE(ws.lines.empty());
}

TEST_F(LoggingTest, EachOutputInItsEncoding) {
  fs::path file = dir_ / "v.log";
  WebSocketCapture ws;
  init({.Console = true, .File = true, .Path = file});
  auto before = std::chrono::system_clock::now();
  Info("hello", {{"k", "v \"q\""}, {"n", "1"}});
  // Lies below the process log level, so the counts of one line per output also show that the
  // level filter works.
  ProcessLogger()->Debug("hidden", {});

  std::string fileText = readAll(file);
  ASSERT_EQ(lines(fileText).size(), 1u) << fileText;
  auto j = nlohmann::json::parse(lines(fileText)[0]);
  EXPECT_EQ(j["level"], "info");
  EXPECT_EQ(j["msg"], "hello");
  EXPECT_EQ(j["k"], "v \"q\"");
  EXPECT_EQ(j["n"], "1");
  ASSERT_TRUE(j["ts"].is_number());
  // The time is a number of seconds since the epoch; 5 seconds of slack cover a slow run.
  EXPECT_NEAR(j["ts"].get<double>(), std::chrono::duration<double>(before.time_since_epoch()).count(), 5);
  EXPECT_FALSE(j.contains("logger") || j.contains("caller") || j.contains("stacktrace"));
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // level, ts, msg, k and n make five, so an extra key of whatever name fails here.
  EXPECT_EQ(keys.size(), 5u);

  ASSERT_EQ(ws.lines.size(), 1u);
  // Equal down to ts, because OutputLogger::Log takes the time once and passes the same entry to
  // its outputs.
  EXPECT_EQ(nlohmann::json::parse(ws.lines[0]), j);

  auto consoleLines = lines(readAll(console_));
  ASSERT_EQ(consoleLines.size(), 1u);
  std::vector<std::string> cols;
  std::istringstream in(consoleLines[0]);
  // Console columns are separated by tabs: time, level, message, then the fields as one JSON
  // object.
  for (std::string c; std::getline(in, c, '\t');) cols.push_back(c);
  ASSERT_EQ(cols.size(), 4u) << consoleLines[0];
  EXPECT_NEAR(std::stod(cols[0]), std::chrono::duration<double>(before.time_since_epoch()).count(), 5);
  EXPECT_EQ(cols[1], "info");
  EXPECT_EQ(cols[2], "hello");
  EXPECT_EQ(nlohmann::json::parse(cols[3]), (nlohmann::json{{"k", "v \"q\""}, {"n", "1"}}));
}

TEST_F(LoggingTest, ConsoleLineWithoutFieldsHasThreeColumns) {
  init({.Console = true});
  logger::Error("plain", {});
  auto l = lines(readAll(console_));
  ASSERT_EQ(l.size(), 1u);
  // Two tabs mean three columns: an empty field list leaves the last column out instead of writing
  // an empty object.
  EXPECT_EQ(std::count(l[0].begin(), l[0].end(), '\t'), 2);
  EXPECT_TRUE(l[0].ends_with("\terror\tplain"));
}

TEST_F(LoggingTest, BrokenSettingsLeaveTheirOutputOutAndAreReported) {
  struct Case {
    std::string name;
    OutputSettings settings;
    vorerero::Error readErr;
    std::string reported;  // msg of the entry written to the previous logger
    // Looked for as a part of the entry's "error" field, since the rest of the text may come from
    // the system; empty skips the check.
    std::string reportedError;
  };
  std::vector<Case> cases = {
      {"file without a path",
       {.File = true},
       {},
       "Unable to initialize file logger because no path specified in vorerero config",
       ""},
      {"directory missing",
       {.Console = true, .File = true, .Path = (dir_ / "no/such/v.log").string()},
       {},
       "Unable to initialize file logger",
       "open"},
      {"settings unreadable", {.Console = true}, errors::New("db down"), "Error reading logging config", "db down"},
  };
  for (const auto& c : cases) {
    WebSocketCapture ws;
    init({});  // the previous logger: websocket only
    init(c.settings, c.readErr);
    // The capture was in place before both init calls, so one line in total also means that the
    // first init logged nothing.
    ASSERT_EQ(ws.lines.size(), 1u) << c.name;
    auto j = nlohmann::json::parse(ws.lines[0]);
    EXPECT_EQ(j["level"], "error") << c.name;
    EXPECT_EQ(j["msg"], c.reported) << c.name;
    if (!c.reportedError.empty()) {
      EXPECT_NE(j["error"].get<std::string>().find(c.reportedError), std::string::npos) << c.name;
    }
    // Drops the report, so that the next count covers the new logger alone.
    ws.lines.clear();
    Info("after", {});
    EXPECT_EQ(ws.lines.size(), 1u) << c.name << ": the websocket output stays";
  }
  // Opening a log in a missing directory must fail without creating the parents.
  EXPECT_FALSE(fs::exists(dir_ / "no"));
}

TEST_F(LoggingTest, RebuildAppendsToTheSameFile) {
  fs::path file = dir_ / "v.log";
  init({.File = true, .Path = file});
  Info("one", {});
  // Opens the same path a second time. The open appends and doesn't truncate, so "one" has to
  // survive it.
  init({.File = true, .Path = file});
  Info("two", {});
  auto l = lines(readAll(file));
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(l[0])["msg"], "one");
  EXPECT_EQ(nlohmann::json::parse(l[1])["msg"], "two");
}

TEST_F(LoggingTest, ReplacedFileStaysOpenForItsLastWriter) {
  fs::path file = dir_ / "v.log";
  init({.File = true, .Path = file});
  // A second owner of the logger, and through it of the file output, that outlives the
  // replacement.
  std::shared_ptr<Logger> held = ProcessLogger();
  // ReplaceProcessLogger also refreshes the calling thread's cached pointer; without that the
  // cache would keep the old logger alive and the file would still be open after held.reset().
  init({});
  held->Info("late", {});  // the old logger still writes to its file
  EXPECT_EQ(lines(readAll(file)).size(), 1u);
  EXPECT_EQ(openDescriptorsOf(file), 1);
  held.reset();  // its last writer is done: the file closes
  EXPECT_EQ(openDescriptorsOf(file), 0);
}

// The log goes only to a regular file, made 0600, whatever was put at its
// path after the settings were checked.
TEST_F(LoggingTest, OnlyARegularFileTakesTheLog) {
  fs::path file = dir_ / "made.log";
  auto made = OpenFileOutput(file, Encoding::Production);
  ASSERT_TRUE(made) << made.error().Message();
  // The umask can only take bits away from the 0600 given to open, so group and others get
  // nothing.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(OpenFileOutput(file, Encoding::Production));  // an existing file is appended to

  fs::path target = dir_ / "elsewhere";
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // link to it is tried.
  std::ofstream(target) << "kept";
  fs::create_symlink(target, dir_ / "link.log");
  ASSERT_EQ(::mkfifo((dir_ / "pipe.log").c_str(), 0600), 0);
  fs::create_directory(dir_ / "dir.log");
  // The refusals come from different steps. O_NOFOLLOW fails the link, O_NONBLOCK makes the pipe
  // without a reader fail at once instead of hanging the test, and a directory can't be opened for
  // writing. /dev/null does open, and is turned away by the regular-file check after it.
  for (const fs::path& p : {dir_ / "link.log", dir_ / "pipe.log", dir_ / "dir.log", fs::path("/dev/null")}) {
    SCOPED_TRACE(p.string());
    EXPECT_FALSE(OpenFileOutput(p, Encoding::Production));
    EXPECT_FALSE(OpenBackgroundFileOutput(p, Encoding::Production));
  }
  // Shows that the link's target was neither truncated nor appended to.
  EXPECT_EQ(readAll(target), "kept");
}

TEST_F(LoggingTest, LogIfMessageAndFields) {
  struct Case {
    std::string name;
    // nullopt leaves the context without a request record, unlike an empty ReqInfo, which is
    // stored; both must print API=SYSTEM.
    std::optional<ReqInfo> info;
    std::vector<std::pair<std::string, std::string>> tags;
    // The part after the timestamp, which differs from run to run.
    std::string wantSuffix;
    nlohmann::json wantFields;
  };
  // In the "full" case LogIf walks the tags from the back and stops at the first backendName, so
  // Node is "second"; "first" and the size tag don't reach the entry.
  std::vector<Case> cases = {
      {"background", std::nullopt, {}, "- boom API=SYSTEM", nlohmann::json::object()},
      {"empty API", ReqInfo{}, {}, "- boom API=SYSTEM", nlohmann::json::object()},
      {"bucket only",
       ReqInfo{.API = "GetObject", .BucketName = "b"},
       {},
       "- boom API=GetObject Bucket=b",
       nlohmann::json::object()},
      {"neither", ReqInfo{.API = "GetObject"}, {}, "- boom API=GetObject", nlohmann::json::object()},
      {"full",
       ReqInfo{.RequestID = "R1", .API = "PutObject", .BucketName = "photos", .ObjectName = "2021/a.jpg"},
       {{"backendName", "first"}, {"size", "3"}, {"backendName", "second"}},
       "- boom API=PutObject Bucket=photos Object=2021/a.jpg",
       {{"RequestID", "R1"}, {"Node", "second"}}},
  };
  init({});
  for (const auto& c : cases) {
    WebSocketCapture ws;
    Context ctx = Context::Background();
    if (c.info) {
      ctx = SetReqInfo(ctx, *c.info);
      // Must follow SetReqInfo: tags go into the record stored in ctx, where LogIf finds them.
      for (const auto& [k, v] : c.tags) GetReqInfo(ctx)->AppendTags(k, v);
    }
    LogIf(ctx, errors::New("boom"));
    ASSERT_EQ(ws.lines.size(), 1u) << c.name;
    auto j = nlohmann::json::parse(ws.lines[0]);
    EXPECT_EQ(j["level"], "error");
    std::string msg = j["msg"];
    EXPECT_TRUE(msg.ends_with(c.wantSuffix)) << c.name << ": " << msg;
    // Compares just the two hour digits, as the second may have moved on since LogIf made its
    // text.
    EXPECT_TRUE(msg.starts_with(GetCurrentTimestamp().substr(0, 2))) << msg;
    nlohmann::json fields = j;
    // What remains are the entry's own fields, so an unexpected one fails the comparison too.
    for (const char* k : {"level", "ts", "msg"}) fields.erase(k);
    EXPECT_EQ(fields, c.wantFields) << c.name;
  }
}

TEST_F(LoggingTest, LogIfSkipsNoErrorAndDiskNotFound) {
  // Without this LogIf would be silent for lack of initialization, and the checks would pass for
  // the wrong reason.
  init({});
  WebSocketCapture ws;
  LogIf(Context::Background(), {});
  // LogIf matches this by the exact message text, not by an error type.
  LogIf(Context::Background(), errors::New("disk not found"));
  EXPECT_TRUE(ws.lines.empty());
}

TEST(ReqInfo, TagsLiveWithTheStoredRecordOnly) {
  Context bare = Context::Background();
  // A context without a stored record still yields something to tag, but the tag is gone at the
  // next GetReqInfo.
  GetReqInfo(bare)->AppendTags("k", "v");
  EXPECT_TRUE(GetReqInfo(bare)->GetTags().empty());

  Context ctx = SetReqInfo(bare, ReqInfo{.API = "X"});
  GetReqInfo(ctx)->AppendTags("k", "v1").AppendTags("k", "v2");
  GetReqInfo(ctx)->SetTags("k", "v3").SetTags("j", "w");
  // AppendTags keeps duplicates, so k appears twice. SetTags leaves a key that is already present
  // as it was, so v3 appears nowhere, and adds the new key j.
  EXPECT_EQ(GetReqInfo(ctx)->GetTags(), (std::vector<KeyVal>{{"k", "v1"}, {"k", "v2"}, {"j", "w"}}));
}

TEST(ReqInfo, ConcurrentTagsAllArrive) {
  Context ctx = SetReqInfo(Context::Background(), ReqInfo{});
  std::vector<std::jthread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 100; ++j) GetReqInfo(ctx)->AppendTags("k", "v");
    });
  }
  // Destroying a jthread joins it, so the 4 x 100 tags are in before the count.
  ts.clear();
  EXPECT_EQ(GetReqInfo(ctx)->GetTags().size(), 400u);
}

TEST(GetCurrentTimestamp, Form) {
  // The zone name varies in length, so only the clock is checked at fixed positions and the date
  // is found from the last space. Eight clock characters, two spaces and ten for the date give the
  // minimum of 20.
  std::string t = GetCurrentTimestamp();
  // 14:03:09 CET 07/31/2021
  ASSERT_GE(t.size(), 20u) << t;
  EXPECT_EQ(t[2], ':');
  EXPECT_EQ(t[5], ':');
  EXPECT_EQ(t[8], ' ');
  std::string date = t.substr(t.rfind(' ') + 1);
  ASSERT_EQ(date.size(), 10u) << t;
  EXPECT_EQ(date[2], '/');
  EXPECT_EQ(date[5], '/');
}

TEST(Encoding, DevelopmentUsesUpperCaseLevelsAndISOTimes) {
  std::vector<LogField> fields;
  Entry e{.level = Level::Warn, .time = std::chrono::system_clock::from_time_t(0), .message = "m", .fields = &fields};
  auto j = nlohmann::json::parse(EncodeJSON(e, Encoding::Development));
  EXPECT_EQ(j["level"], "WARN");
  std::string ts = j["ts"];
  EXPECT_EQ(ts.size(), std::string("1970-01-01T00:00:00.000+0000").size()) << ts;
  // The date and clock take 19 characters, so the fraction starts at offset 19. Their digits
  // aren't compared.
  EXPECT_EQ(ts.substr(19, 4), ".000");
  EXPECT_EQ(EncodeConsole(e, Encoding::Production), "0.000000\twarn\tm\n");
}

}  // namespace
}  // namespace vorerero::logger

namespace vorerero::logger {
namespace {

// Text a client chose (an object name in a LogIf message, say) can neither
// forge a second entry nor break the JSON of the one it is in.
TEST(Encoding, EveryEntryStaysOneLineOfValidJSON) {
  struct Case {
    std::string name, message, field;
    std::string wantConsole;  // the message column of the console line
    std::string wantJSON;     // "msg" as a JSON reader gets it
  };
  // Written raw, the first message would give the console a second line with its own time, level
  // and message columns. The console column therefore holds a visible backslash escape, while a
  // JSON reader gets the original characters back. Malformed bytes are replaced in both forms by
  // U+FFFD, here EF BF BD: the two bytes of the truncated sequence become two of them.
  const std::vector<Case> cases = {
      {"line break", "a\n1.0\terror\tforged", "x\ny", "a\\n1.0\\terror\\tforged", "a\n1.0\terror\tforged"},
      {"carriage return and escape", "a\r\x1b[2Jb", "\r", "a\\r\\u001b[2Jb", "a\r\x1b[2Jb"},
      {"malformed UTF-8", "bad \xff\xfe name", "\xc3", "bad \xEF\xBF\xBD\xEF\xBF\xBD name",
       "bad \xEF\xBF\xBD\xEF\xBF\xBD name"},
      {"truncated sequence", "\xe2\x82", "ok", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"well-formed UTF-8 and quotes", "caf\xc3\xa9 \"q\" \\", "\xe2\x82\xac", "caf\xc3\xa9 \"q\" \\",
       "caf\xc3\xa9 \"q\" \\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LogField> fields = {{"f", c.field}};
    Entry e{.level = Level::Error,
            .time = std::chrono::system_clock::from_time_t(0),
            .message = c.message,
            .fields = &fields};
    for (Encoding enc : {Encoding::Production, Encoding::Development}) {
      std::string json = EncodeJSON(e, enc);
      // The one newline is the terminator that the encoder adds.
      EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 1) << json;
      nlohmann::json j;
      ASSERT_NO_THROW(j = nlohmann::json::parse(json)) << json;
      EXPECT_EQ(j["msg"], c.wantJSON);

      std::string console = EncodeConsole(e, enc);
      EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
      std::vector<std::string> cols;
      // Cuts the terminator, so that it can't end up in the last column.
      std::istringstream in(console.substr(0, console.size() - 1));
      for (std::string col; std::getline(in, col, '\t');) cols.push_back(col);
      // Exactly four columns show that no raw tab got through from the message or the field.
      ASSERT_EQ(cols.size(), 4u) << console;
      EXPECT_EQ(cols[2], c.wantConsole);
      EXPECT_TRUE(nlohmann::json::accept(cols[3])) << console;
    }
  }
}

TEST(Encoding, FieldsKeepNumbersAndFlagsAsJSONTypes) {
  // "12" must stay a string although it looks like a number. The value of big is 2^64 - 1, which
  // overflows a signed 64-bit integer and would be rounded to 2^64 as a double.
  std::vector<LogField> fields = {{"text", "12"}, {"int", -3},           {"big", uint64_t{18446744073709551615u}},
                                  {"ratio", 0.5}, {"nan", std::nan("")}, {"flag", true}};
  Entry e{.level = Level::Info, .time = std::chrono::system_clock::from_time_t(0), .message = "m", .fields = &fields};
  auto j = nlohmann::json::parse(EncodeJSON(e, Encoding::Production));
  EXPECT_EQ(j["text"], "12");
  EXPECT_EQ(j["int"], -3);
  EXPECT_EQ(j["big"].get<uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(j["ratio"], 0.5);
  EXPECT_EQ(j["nan"], "nan");  // JSON has no NaN
  EXPECT_EQ(j["flag"], true);
  // The console form carries the same typed fields.
  nlohmann::json want = j;
  for (const char* k : {"level", "ts", "msg"}) want.erase(k);
  std::string console = EncodeConsole(e, Encoding::Production);
  // The fields are the last column and JSON escapes tabs inside strings, so the text after the
  // last tab is the whole object.
  EXPECT_EQ(nlohmann::json::parse(console.substr(console.rfind('\t') + 1)), want);
}

TEST(Encoding, TextThatIsNoUTF8StillGivesAJSONLine) {
  struct Case {
    std::string in, want;
  };
  // Each rejected byte gives its own replacement character: two for the overlong form, three for
  // the surrogate. The literals are split because a hex escape swallows following hex digits, and
  // the b would become part of \xff.
  const std::vector<Case> cases = {
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // valid, kept
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},                                                     // stray byte
      {"\xc3", "\xef\xbf\xbd"},                                  // cut sequence
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
  };
  for (const Case& c : cases) {
    // The text serves as key and as value, since both have to come out as valid UTF-8.
    std::vector<LogField> fields = {{c.in, c.in}};
    Entry e{
        .level = Level::Info, .time = std::chrono::system_clock::from_time_t(0), .message = c.in, .fields = &fields};
    for (const std::string& line : {EncodeJSON(e, Encoding::Production), EncodeConsole(e, Encoding::Production)}) {
      // A JSON line starts with the brace. In the console line the first brace opens the fields
      // column, as the time, level and messages used here contain none.
      std::string json = line.substr(line.find('{'));
      nlohmann::json j;
      ASSERT_NO_THROW(j = nlohmann::json::parse(json)) << c.want;
      EXPECT_EQ(j[c.want], c.want);
      // Present just in the JSON form; the console object carries the fields alone.
      if (j.contains("msg")) {
        EXPECT_EQ(j["msg"], c.want);
      }
    }
  }
}

}  // namespace
}  // namespace vorerero::logger
