// The downloader's pieces on their own: settings check, error texts and retry
// classes, the redirect rule, record instants, the rate estimate, the digest
// check and the resume store's decisions over real files.
#include <gtest/gtest.h>

#include <fstream>

#include "core/url/url.h"
#include "engine/download/download_config.h"
#include "engine/download/download_engine.h"
#include "engine/download/download_error.h"
#include "engine/download/progress.h"
#include "engine/download/resume.h"
#include "engine/download/timestamp.h"
#include "engine/download/verification.h"
#include "network/http_client.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::download {
namespace {

using namespace std::chrono_literals;
using Kind = DownloadError::Kind;

// Pins which rule is reported when several are broken, as well as the exact text of each.
TEST(DownloadConfigTest, FirstBrokenRuleIsReported) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(DownloadConfig&);
    const char* text;  // empty: valid
  };
  // The order of the rules shows where two fields are broken: two zero back-offs satisfy the rule
  // that the cap is not below the base, so the base itself is reported. A cap of 999 is one below
  // the default base of 1000. The window matters only while a least rate is set, which the last
  // two rows show from both sides.
  const Case cases[] = {
      {"defaults", [](DownloadConfig&) {}, ""},
      {"both zero reports the first", [](DownloadConfig& c) { c.max_concurrent = 0; c.chunk_size = 0; },
       "Invalid configuration: max_concurrent must be greater than 0"},
      {"chunk", [](DownloadConfig& c) { c.chunk_size = 0; }, "Invalid configuration: chunk_size must be greater than 0"},
      {"multiplier 1.0 is valid", [](DownloadConfig& c) { c.backoff_multiplier = 1.0; }, ""},
      {"multiplier below 1", [](DownloadConfig& c) { c.backoff_multiplier = 0.999; },
       "Invalid configuration: backoff_multiplier must be at least 1.0"},
      {"both back-offs zero", [](DownloadConfig& c) { c.initial_backoff_ms = 0; c.max_backoff_ms = 0; },
       "Invalid configuration: initial_backoff_ms must be greater than 0"},
      {"equal back-offs", [](DownloadConfig& c) { c.max_backoff_ms = c.initial_backoff_ms; }, ""},
      {"cap below base", [](DownloadConfig& c) { c.max_backoff_ms = 999; },
       "Invalid configuration: max_backoff_ms must be greater than or equal to initial_backoff_ms"},
      {"connect", [](DownloadConfig& c) { c.connect_timeout_ms = 0; },
       "Invalid configuration: connect_timeout_ms must be greater than 0"},
      {"read", [](DownloadConfig& c) { c.read_timeout_ms = 0; }, "Invalid configuration: read_timeout_ms must be greater than 0"},
      {"progress", [](DownloadConfig& c) { c.progress_interval_ms = 0; },
       "Invalid configuration: progress_interval_ms must be greater than 0"},
      {"no retries is valid", [](DownloadConfig& c) { c.max_retries = 0; }, ""},
      {"a least rate needs a window", [](DownloadConfig& c) { c.low_speed_window_ms = 0; },
       "Invalid configuration: low_speed_window_ms must be greater than 0"},
      {"no least rate needs no window", [](DownloadConfig& c) { c.low_speed_limit_bps = 0; c.low_speed_window_ms = 0; }, ""},
  };
  // Every row starts from fresh defaults, so one change cannot reach the next row.
  for (const auto& c : cases) {
    DownloadConfig config = DownloadConfig::with_defaults("/tmp/x");
    c.change(config);
    auto r = validate(config);
    if (std::string_view(c.text).empty()) {
      EXPECT_TRUE(r.has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text(), c.text) << c.name;
    }
  }
}

TEST(DownloadErrorTest, TextsAndRetryClasses) {
  struct Case {
    DownloadError error;
    // Null skips the text check. The two I/O rows use it because the system's wording of an error
    // differs between platforms.
    const char* text;
    bool retryable;
    bool refresh;
    // The first back-off the error asks for when the configured one is 1000 ms. Status 429 raises
    // it to 30000 and 503 to 2000; the other rows keep 1000.
    std::uint64_t base;
  };
  // Statuses 401 and 403 are retryable and ask for a new URL, like an expired one, while 404 and
  // 412 end the download. A checksum mismatch is retryable, but a cancel or used-up retries are
  // not.
  const Case cases[] = {
      {DownloadError::http(404, "asr/x"), "HTTP 404: asr/x", false, false, 1000},
      {DownloadError::http(401, "asr/x"), "HTTP 401: asr/x", true, true, 1000},
      {DownloadError::http(403, "asr/x"), "HTTP 403: asr/x", true, true, 1000},
      {DownloadError::http(412, "asr/x"), "HTTP 412: asr/x", false, false, 1000},
      {DownloadError::http(429, "asr/x"), "HTTP 429: asr/x", true, false, 30000},
      {DownloadError::http(503, "asr/x"), "HTTP 503: asr/x", true, false, 2000},
      {DownloadError::of(Kind::ConnectionError, "c"), "Connection error: c", true, false, 1000},
      {DownloadError::of(Kind::TimeoutError, "t"), "Timeout: t", true, false, 1000},
      {DownloadError::io_error(std::make_error_code(std::errc::interrupted)), nullptr, true, false, 1000},
      {DownloadError::io_error(std::make_error_code(std::errc::permission_denied)), nullptr, false, false, 1000},
      {DownloadError::checksum("/d/a.partial", "aa", "bb"), "Checksum mismatch for /d/a.partial: expected aa, got bb",
       true, false, 1000},
      {DownloadError::of(Kind::CancelledError, "asr/x"), "Download cancelled: asr/x", false, false, 1000},
      {DownloadError::of(Kind::UrlExpiredError, "asr/x"), "URL expired for asr/x", true, true, 1000},
      {DownloadError::of(Kind::ResumeNotSupported, "r"), "Resume not supported: r", true, false, 1000},
      {DownloadError::max_retries("asr/x", "HTTP 503: asr/x"), "Maximum retries exceeded for asr/x: HTTP 503: asr/x",
       false, false, 1000},
      {DownloadError::engine_not_started(), "Download engine not started", false, false, 1000},
      {DownloadError::of(Kind::AlreadyDownloading, "asr/x"), "Resource already downloading: asr/x", false, false, 1000},
  };
  for (const auto& c : cases) {
    if (c.text) {
      EXPECT_EQ(c.error.text(), c.text);
    }
    EXPECT_EQ(c.error.retryable(), c.retryable) << c.error.text();
    EXPECT_EQ(c.error.wants_url_refresh(), c.refresh) << c.error.text();
    EXPECT_EQ(c.error.backoff_base_ms(1000), c.base) << c.error.text();
  }
  network::HttpError timeout{network::HttpErrorKind::Timeout, "operation timed out", {}};
  EXPECT_EQ(DownloadError::from_request_error(timeout, "HTTP request failed").text(),
            "Timeout: HTTP request failed: operation timed out");
  // A refused redirect becomes a connection error, a kind the table above lists as retryable.
  network::HttpError refused{network::HttpErrorKind::Redirect, "redirect leaves the allowed host set", {}};
  EXPECT_EQ(DownloadError::from_request_error(refused, "HTTP request failed").kind, Kind::ConnectionError);
}

// The last two arguments are the number of the retry, counted from 0, and a random fraction passed
// in so that the results are exact.
TEST(DownloadRetryDelayTest, GrowsFromItsBaseAndIsCapped) {
  DownloadConfig config = DownloadConfig::with_defaults("/tmp/x");
  const auto plain = DownloadError::of(Kind::ConnectionError, "c");
  const auto busy = DownloadError::http(503, "k");
  const auto slow = DownloadError::http(429, "k");
  // The delay is the error's base doubled per retry: 1000 x 4 = 4000 at retry 2, and 2000 x 4 =
  // 8000 for a 503. For a 429 it would be 30000 x 4 = 120000, which the cap cuts to 60000.
  EXPECT_EQ(retry_delay_ms(config, plain, 0, 0.0), 1000u);
  EXPECT_EQ(retry_delay_ms(config, plain, 2, 0.0), 4000u);
  EXPECT_EQ(retry_delay_ms(config, busy, 2, 0.0), 8000u);
  EXPECT_EQ(retry_delay_ms(config, slow, 2, 0.0), 60000u);
  // The jitter comes after the cap: up to a quarter more.
  EXPECT_EQ(retry_delay_ms(config, slow, 2, 0.999), 60000u + 14985u);
}

TEST(DownloadRedirectPolicyTest, HostsHopsAndSchemes) {
  // The rows expect a redirect from dl.kavrel.test to cdn.kavrel.test to be followed, which
  // depends on the build knowing these names as service hosts.
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  auto u = [](const char* text) { return *url::parse(text); };
  const std::vector<url::Url> one{u("https://dl.kavrel.test/a")};
  struct Case {
    const char* name;
    // The addresses asked so far, the first request included. Four entries make the target the
    // fourth redirect, which is followed; with five it would be the fifth, which is refused.
    std::vector<url::Url> visited;
    const char* target;
    const char* refusal;  // null: followed
  };
  // Moving between service hosts is allowed, but credentials in the target refuse even such a
  // host. A host outside the service may redirect only within its own origin. Going from https to
  // http has its own text, even on the same host.
  const Case cases[] = {
      {"same host", one, "https://dl.kavrel.test/b", nullptr},
      {"another service host", one, "https://cdn.kavrel.test/b", nullptr},
      {"foreign host", one, "https://cdn.example.org/b", "redirect leaves the allowed host set"},
      {"credentials", one, "https://user:pw@cdn.kavrel.test/b", "redirect leaves the allowed host set"},
      {"https to http on the same host", one, "http://dl.kavrel.test/b", "redirect leaves https"},
      // The origin is scheme, host and port: another port of a host is another server.
      {"another port of a foreign host", {u("https://files.example.org/a")}, "https://files.example.org:8443/b",
       "redirect leaves the allowed host set"},
      {"another port on loopback", {u("http://127.0.0.1:8080/a")}, "http://127.0.0.1:9090/b",
       "redirect leaves the allowed host set"},
      {"the same origin on loopback", {u("http://127.0.0.1:8080/a")}, "http://127.0.0.1:8080/b", nullptr},
      {"fourth hop is followed",
       {u("https://dl.kavrel.test/1"), u("https://dl.kavrel.test/2"), u("https://dl.kavrel.test/3"),
        u("https://dl.kavrel.test/4")},
       "https://dl.kavrel.test/5", nullptr},
      {"fifth hop is refused",
       {u("https://dl.kavrel.test/1"), u("https://dl.kavrel.test/2"), u("https://dl.kavrel.test/3"),
        u("https://dl.kavrel.test/4"), u("https://dl.kavrel.test/5")},
       "https://dl.kavrel.test/6", "too many redirects (>5)"},
  };
  for (const auto& c : cases) {
    // The policy answers with the reason for refusing, so an empty result means that the redirect
    // is followed.
    auto got = download_redirect_policy(u(c.target), c.visited);
    if (c.refusal != nullptr) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, c.refusal) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name << ": " << got.value_or("");
    }
  }
}

TEST(DownloadTimestampTest, FewestFractionDigitsAndAnyOffset) {
  using namespace std::chrono;
  // The base has whole seconds, so each fraction below comes only from what is added. Fractions
  // are written in groups of three digits, as many as needed: none, then 3 for 120 ms, 6 for 5 us
  // and 9 for 7 ns.
  const UtcTime base = sys_days{2026y / December / 19} + 14h + 5min + 9s;
  EXPECT_EQ(format_utc(base), "2026-12-19T14:05:09Z");
  EXPECT_EQ(format_utc(base + 120ms), "2026-12-19T14:05:09.120Z");
  EXPECT_EQ(format_utc(base + 5us), "2026-12-19T14:05:09.000005Z");
  EXPECT_EQ(format_utc(base + 7ns), "2026-12-19T14:05:09.000000007Z");
  // The offset is taken off to reach UTC: 16:05:09 at +02:00 is 14:05:09Z. Reading accepts two
  // fraction digits although writing would give three.
  EXPECT_EQ(parse_utc("2026-12-19T16:05:09+02:00").value(), base);
  EXPECT_EQ(parse_utc("2026-12-19T14:05:09.12Z").value(), base + 120ms);
  // Refused for the space and the missing seconds; the next one only for its missing offset,
  // without which the instant is not known.
  EXPECT_FALSE(parse_utc("2026-12-19 14:05").has_value());
  EXPECT_FALSE(parse_utc("2026-12-19T14:05:09").has_value());
}

TEST(DownloadProgressTest, RateBlendAndReport) {
  using Clock = ProgressTracker::Clock;
  // Instants are made up and passed in, so the test needs no sleeping and the rates come out
  // exact.
  const auto t0 = Clock::time_point{} + 1h;
  auto t = ProgressTracker::fresh(10000, t0);
  // An update after 400 ms is too early for a sample: the speed stays 0, and without a speed there
  // is no remaining time.
  t.update(100, t0 + 400ms);
  EXPECT_EQ(t.speed_bps(), 0u);
  EXPECT_FALSE(t.report("k", false).eta_seconds.has_value());
  // The first sample spans the whole second from t0, 1000 bytes, and is taken as it is. Later ones
  // are blended at 0.3: 0.7 x 1000 + 0.3 x 2000 = 1300, then 0.7 x 1300 + 0.3 x 0 = 910.
  t.update(1000, t0 + 1s);  // 1000 B/s
  t.update(3000, t0 + 2s);  // 2000 B/s
  EXPECT_EQ(t.speed_bps(), 1300u);
  t.update(3000, t0 + 3s);  // 0 B/s
  EXPECT_EQ(t.speed_bps(), 910u);
  auto r = t.report("k", true);
  // The 7000 bytes left at 910 B/s give 7 s, as the division drops the remainder.
  EXPECT_EQ(r.eta_seconds, std::optional<std::uint64_t>(7000 / 910));
  EXPECT_FLOAT_EQ(r.percent, 30.0f);

  // Bytes from an earlier run do not count towards the rate: 6000 - 5000 = 1000 in one second.
  auto resumed = ProgressTracker::resumed(10000, 5000, t0);
  resumed.update(6000, t0 + 1s);
  EXPECT_EQ(resumed.speed_bps(), 1000u);
  // An unknown size of 0 gives 0 percent instead of a division by zero.
  EXPECT_EQ(ProgressTracker::fresh(0, t0).report("k", false).percent, 0.0f);

  // Units step by 1000, not 1024, and gigabytes get two decimals: 1073741824 / 10^9 is 1.07.
  EXPECT_EQ(format_bytes(999), "999 bytes");
  EXPECT_EQ(format_bytes(1000), "1.0 KB");
  EXPECT_EQ(format_bytes(1500000), "1.5 MB");
  EXPECT_EQ(format_bytes(1073741824), "1.07 GB");
}

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// bytes can be read back on return.
void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(DownloadVerificationTest, DigestCaseAndProgressMessages) {
  auto made = kavrel::testing::TempDir::create();
  ASSERT_TRUE(made.has_value());
  kavrel::testing::TempDir dir = std::move(*made);
  const auto file = dir.path() / "abc.partial";
  write_file(file, "abc");
  // The SHA-256 of the three bytes "abc".
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::vector<WorkerProgress> seen;
  // Reading and reporting one byte at a time gives messages at 0, 1, 2 and 3 bytes.
  auto ok = verify_file(file, digest, 1, 1, [&](const WorkerProgress& m) { seen.push_back(m); });
  EXPECT_TRUE(ok.has_value());
  ASSERT_EQ(seen.size(), 4u);  // at 0, then every byte with a step of 1
  EXPECT_EQ(seen.front().file_name, "abc.partial");
  EXPECT_EQ(seen.back().bytes_done, 3u);
  EXPECT_FLOAT_EQ(seen.back().percent, 100.0f);

  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_file(file, upper, kVerifyReadSize, kVerifyProgressStep).has_value());
  // The second value is the true start of the digest, so a matching prefix must not be enough; an
  // empty checksum does not switch the check off either.
  for (const char* wrong : {"", "ba7816bf", "0000000000000000000000000000000000000000000000000000000000000000"}) {
    auto bad = verify_file(file, wrong, kVerifyReadSize, kVerifyProgressStep);
    ASSERT_FALSE(bad.has_value()) << wrong;
    EXPECT_EQ(bad.error().kind, Kind::ChecksumError);
    EXPECT_EQ(bad.error().actual, digest);
  }
  EXPECT_EQ(file_name_of("/"), "unknown");
  // A file that cannot be read is an I/O error, not a mismatch.
  EXPECT_EQ(verify_file(dir.path() / "missing", digest, 1, 1).error().kind, Kind::IoError);
}

// Every test gets a new fixture, and so an empty folder. `dir` is declared before `store` because
// the store's path is built from it.
class ResumeStoreTest : public ::testing::Test {
 protected:
  kavrel::testing::TempDir dir = std::move(kavrel::testing::TempDir::create().value());
  ResumeManager store{dir.path() / "downloads"};

  // A record as an interrupted download would leave it. The quotes belong to the etag's value. The
  // checksum matches no file here, which is fine because the resume decisions below go by sizes
  // alone.
  ResumeMetadata record(const std::string& key, std::uint64_t done, std::uint64_t size) {
    DownloadTask task;
    task.resource_key = key;
    task.download_url = "https://dl.kavrel.test/downloads/x?sig=1";
    task.expected_checksum = "ab";
    task.expected_size = size;
    task.dest_dir = dir.path() / "dest";
    auto m = ResumeMetadata::for_task(task);
    m.bytes_downloaded = done;
    m.etag = "\"v1\"";
    return m;
  }
  // The partial file is named after `key`, the record after its own resource_key, so both have to
  // be the same for them to form a pair. A failed assertion leaves only this helper, not the
  // calling test.
  void place(const std::string& key, std::uint64_t file_bytes, std::optional<ResumeMetadata> meta) {
    ASSERT_TRUE(store.ensure_dir().has_value());
    write_file(store.partial_path(key), std::string(file_bytes, 'x'));
    if (meta) {
      ASSERT_TRUE(store.save_metadata(*meta).has_value());
    }
  }
  std::uint64_t size_of(const std::string& key) { return std::filesystem::file_size(store.partial_path(key)); }
};

TEST_F(ResumeStoreTest, NamesNeverCollide) {
  EXPECT_EQ(store.partial_path("asr/zipformer-zh").filename(), "asr_zipformer-zh.partial");
  EXPECT_EQ(store.meta_path("asr/zipformer-zh").filename(), "asr_zipformer-zh.partial.meta");
  // Keys that differ in the characters a file name cannot carry still get files of their own.
  const std::vector<std::string> keys = {"a/b", "a:b", "a\\b", "a_b", "a%5Fb", "a%2Fb"};
  std::set<std::string> names;
  for (const auto& k : keys) names.insert(store.partial_path(k).filename().string());
  EXPECT_EQ(names.size(), keys.size());
}

TEST_F(ResumeStoreTest, TheFolderIsPrivate) {
  // The folder does not exist yet, so this also shows that saving creates it. The mask keeps just
  // the read, write and execute bits, which must be the owner's alone.
  ASSERT_TRUE(store.save_metadata(record("asr/x", 10, 100)).has_value());
  EXPECT_EQ(std::filesystem::status(dir.path() / "downloads").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST_F(ResumeStoreTest, RecordRoundTripsInItsFileForm) {
  auto m = record("asr/x", 10, 100);
  // Half a second is written back as ".500Z", which the text check below relies on.
  m.url_expires_at = parse_utc("2026-12-19T14:05:09.5Z").value();
  ASSERT_TRUE(store.save_metadata(m).has_value());
  std::ifstream in(store.meta_path("asr/x"));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(text.starts_with("{\n  \"resource_key\": \"asr/x\",\n  \"download_url\": "));
  EXPECT_TRUE(text.ends_with("\n  \"filename\": null\n}"));
  // Checks the order of the fields. A missing first text fails as well, since find then returns
  // the largest possible value.
  EXPECT_LT(text.find("\"url_expires_at\": \"2026-12-19T14:05:09.500Z\""), text.find("\"expected_size\""));
  auto back = store.load_metadata("asr/x");
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ(**back, m);

  // A record without etag, filename and expiry still loads, an unknown field is ignored, and
  // instants may carry an offset.
  auto lean = ResumeMetadata::from_slice(R"({"resource_key":"k","download_url":"u","url_type":"cdn",
      "expected_size":1,"expected_checksum":"c","bytes_downloaded":0,"started_at":"2026-01-01T00:00:00Z",
      "last_updated_at":"2026-01-01T00:00:00+01:00","retry_count":0,"dest_dir":"/d","extra":1})");
  ASSERT_TRUE(lean.has_value()) << lean.error();
  EXPECT_FALSE(lean->etag || lean->filename || lean->url_expires_at);
  EXPECT_FALSE(ResumeMetadata::from_slice(R"({"resource_key":"k","resource_key":"k"})").has_value());

  auto bad = m;
  // The byte 0xff never occurs in UTF-8, so such a path cannot go into the JSON text. Saving
  // reports it instead of writing a changed path that a later resume would follow.
  bad.dest_dir = std::string("/tmp/\xff");
  auto refused = store.save_metadata(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Internal error: Failed to serialize metadata: path contains invalid UTF-8 characters");

  // Without an expiry a URL never counts as expired. Otherwise it does so 300 s early: the two
  // instants lie one second on either side of that margin.
  m.url_expires_at.reset();
  EXPECT_FALSE(m.is_url_expired());
  m.url_expires_at = utc_now() + 301s;
  EXPECT_FALSE(m.is_url_expired());
  m.url_expires_at = utc_now() + 299s;
  EXPECT_TRUE(m.is_url_expired());
}

TEST_F(ResumeStoreTest, ResumeDecisions) {
  struct Case {
    const char* name;
    std::uint64_t file_bytes;  // 0 with no_file: none
    bool no_file;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> meta;  // bytes_downloaded, expected_size
    bool garbage_meta;
    std::optional<std::uint64_t> resume_at;  // none: nothing to resume, both files gone
  };
  // A resume starts at the smaller of the file's size and the recorded bytes: 10 on disk with 20
  // recorded gives 10, 50 with 20 gives 20. Where file or record is missing or unreadable, or
  // nothing is left to fetch, both files are removed.
  const Case cases[] = {
      {"nothing on disk", 0, true, std::nullopt, false, std::nullopt},
      {"orphan partial", 10, false, std::nullopt, false, std::nullopt},
      {"record without partial", 0, true, std::pair{10, 100}, false, std::nullopt},
      {"unreadable record", 10, false, std::nullopt, true, std::nullopt},
      {"matching", 10, false, std::pair{10, 100}, false, 10},
      {"file shorter than record", 10, false, std::pair{20, 100}, false, 10},
      // Bytes past the last record were never vouched for: the file is cut back to it.
      {"file longer than record", 50, false, std::pair{20, 100}, false, 20},
      {"file longer than the resource", 120, false, std::pair{90, 100}, false, 90},
      {"complete", 100, false, std::pair{100, 100}, false, std::nullopt},
      {"empty resource", 0, false, std::pair{0, 0}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // A key per row keeps the files of one case away from the next in the shared store.
    const std::string key = std::string("asr/") + c.name;
    // The record is written separately below, so that a row can have one without a partial file.
    if (!c.no_file) place(key, c.file_bytes, std::nullopt);
    ASSERT_TRUE(store.ensure_dir().has_value());
    if (c.meta) {
      ASSERT_TRUE(store.save_metadata(record(key, c.meta->first, c.meta->second)).has_value());
    }
    // Valid JSON, but without the required fields, so it does not load as a record.
    if (c.garbage_meta) write_file(store.meta_path(key), "{}");
    auto got = store.load_resumable(key);
    // Leftovers that cannot be resumed are not an error: the call succeeds with an empty optional.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    if (c.resume_at.has_value()) {
      ASSERT_TRUE(got->has_value()) << c.name;
      EXPECT_EQ((*got)->bytes_downloaded, *c.resume_at) << c.name;
      // The file itself has been cut to the resume point, so bytes appended next continue at the
      // recorded offset.
      EXPECT_EQ(size_of(key), *c.resume_at) << c.name;
    } else {
      EXPECT_FALSE(got->has_value()) << c.name;
      EXPECT_FALSE(std::filesystem::exists(store.partial_path(key))) << c.name;
      EXPECT_FALSE(std::filesystem::exists(store.meta_path(key))) << c.name;
    }
  }
}

TEST_F(ResumeStoreTest, StaleSweepKeepsRecentAndTemporaryFiles) {
  // A folder that does not exist is swept without an error.
  EXPECT_EQ(ResumeManager(dir.path() / "none").cleanup_stale(std::nullopt, 7)->count, 0u);
  // One instant serves for the records and the sweep, which makes the ages exact. Age counts in
  // whole days: 7 days and 23 hours is still 7 and stays, 8 days is over the limit and goes.
  const auto now = utc_now();
  auto old = record("asr/old", 5, 100);
  old.last_updated_at = now - std::chrono::days(8);
  auto recent = record("asr/recent", 5, 100);
  recent.last_updated_at = now - std::chrono::days(7) - 23h;
  place("asr/old", 5, old);
  place("asr/recent", 5, recent);
  write_file(store.dir() / "x.partial.meta.tmp", "{}");
  auto swept = store.cleanup_stale(std::nullopt, 7, now);
  ASSERT_TRUE(swept.has_value());
  // One download is counted, not its two files, and the 5 bytes are those of the partial file
  // without its record.
  EXPECT_EQ(swept->count, 1u);
  EXPECT_EQ(swept->bytes, 5u);
  EXPECT_FALSE(std::filesystem::exists(store.partial_path("asr/old")));
  EXPECT_TRUE(std::filesystem::exists(store.partial_path("asr/recent")));
  EXPECT_TRUE(std::filesystem::exists(store.dir() / "x.partial.meta.tmp"));
}

}  // namespace
}  // namespace kavrel::download
