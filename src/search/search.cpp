#include "search/search.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <functional>
#include <optional>
#include <utility>

#include "pattern/glob.h"
#include "pattern/regex.h"
#include "search/matcher_cache.h"
#include "search/text.h"
#include "support/saturating.h"
#include "support/stop.h"
#include "support/task_pool.h"
#include "support/utf8.h"
#include "workspace/scope.h"
#include "workspace/walk.h"

namespace qn {

namespace {

JsonValue match_record(std::uint64_t line, const std::string& path, std::string_view text) {
  JsonValue rec = JsonValue::object();
  rec.set("line", JsonValue::number(line));
  rec.set("path", JsonValue::string(path));
  rec.set("text", JsonValue::string(std::string(cut_chars(trim_white_space(text), MATCH_TEXT_MAX_CHARS))));
  return rec;
}

// Files per batch grow to this many; a batch also ends once its files'
// listed sizes reach MAX_BATCH_BYTES.
constexpr std::size_t MAX_BATCH_FILES = 64;
constexpr std::uint64_t MAX_BATCH_BYTES = 8u << 20;
// Waking the pool costs more than reading a file or two: batches this small,
// which are all a search that ends in its first files may need, are read on
// the calling thread.
constexpr std::size_t INLINE_BATCH_FILES = 2;

// The directory a file is read from: a duplicate of the walk's descriptor,
// shared by the directory's files, since the walk may have closed its own by
// the time the file is read.
using DirRef = std::shared_ptr<const Fd>;

// A file the walk listed, to be read.
struct ScanJob {
  DirRef dir;              // null: `abs` is opened as it stands
  std::string abs;         // absolute path, for the reported path
  std::size_t name_at = 0; // where in `abs` the name relative to `dir` begins
  std::uint64_t size = 0;  // as listed
  // The most the file may hold: the per-file cap, or what the byte budget
  // has left if every file queued before it holds what it lists. The read
  // goes to the end of the file but never more than one byte past this.
  std::uint64_t limit = 0;
};

struct ScanOutcome {
  bool stopped = false;      // the request was stopped before the file was done: not used
  bool failed = false;       // opening or reading failed: not counted as scanned
  bool over = false;         // the file holds more than its job's limit: not matched
  std::uint64_t bytes = 0;   // bytes read
  JsonValue::Array matches;  // in line order, no more than were wanted
};

// Read buffers lent to the pool's threads for one request: one per thread at
// a time, reused from file to file, freed with the request.
class BufferShelf {
 public:
  std::unique_ptr<FileBuffer> take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.empty()) return std::make_unique<FileBuffer>();
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give(std::unique_ptr<FileBuffer> b) {
    std::lock_guard<std::mutex> lock(mu_);
    free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<FileBuffer>> free_;
};

// The matcher is given a long text in slices of whole lines of about this
// size, with a look at the stop flag between them: one engine call over a
// slice is short even at the engine's slowest. A single longer line is one
// slice; the matchers look at the flag themselves where they can take long.
constexpr std::size_t MATCH_SLICE_BYTES = 256 * 1024;

// Calls `on_match` for the matching lines of `text` in order, as one
// for_each_matching_line call would, but slice by slice. False when
// `on_match` asked to end or the request was stopped.
bool match_in_slices(const SearchMatcher& matcher, std::string_view text,
                     const std::function<bool(const LineMatch&)>& on_match) {
  if (text.size() <= MATCH_SLICE_BYTES) return matcher.for_each_matching_line(text, on_match);
  std::uint64_t lines_before = 0;  // lines of the text before `counted`
  std::size_t counted = 0;
  std::size_t begin = 0;
  while (begin < text.size()) {
    if (stop_requested()) return false;
    // The slice ends after a line feed, so its lines are the text's lines.
    std::size_t end = text.size();
    if (text.size() - begin > MATCH_SLICE_BYTES) {
      const std::size_t nl = text.find('\n', begin + MATCH_SLICE_BYTES - 1);
      if (nl != std::string_view::npos) end = nl + 1;
    }
    const std::string_view slice = text.substr(begin, end - begin);
    bool go_on = true;
    matcher.for_each_matching_line(slice, [&](const LineMatch& m) {
      // Line numbers are counted only where a slice has a match.
      if (counted < begin) {
        lines_before += static_cast<std::uint64_t>(std::count(text.data() + counted, text.data() + begin, '\n'));
        counted = begin;
      }
      go_on = on_match(LineMatch{lines_before + m.number, begin + m.begin, begin + m.end});
      return go_on;
    });
    if (!go_on) return false;
    begin = end;
  }
  return true;
}

// Opens, reads and matches one file, keeping at most `wanted` matches.
ScanOutcome scan_file(const ScanJob& job, const SearchMatcher& matcher, const std::string& root,
                      std::size_t wanted, BufferShelf& shelf, const FileIo& io) {
  ScanOutcome out;
  // Files queued before a stop are not begun after it.
  if (stop_requested()) {
    out.stopped = true;
    return out;
  }
  Fd fd = open_listed_file(job.dir ? job.dir->get() : AT_FDCWD, job.abs.c_str() + job.name_at, io);
  if (!fd.valid()) {
    out.failed = true;
    return out;
  }
  std::unique_ptr<FileBuffer> buffer = shelf.take();
  // Read to the end of the file, whatever size it listed, but one byte past
  // the limit is enough to know the file is too large for it.
  const int err = buffer->read_from(fd.get(), job.size, job.limit + 1, io);
  fd.reset();
  if (err != 0) {
    out.failed = true;
  } else if (buffer->view().size() > job.limit) {
    out.over = true;
    out.bytes = job.limit;
  } else {
    std::string_view text = buffer->view();
    out.bytes = text.size();
    if (!looks_binary(text)) {
      std::string lossy;
      if (!utf8_valid(text)) {
        lossy = utf8_lossy(text);
        text = lossy;
      }
      std::optional<std::string> shown;  // the display path, made on the first match
      match_in_slices(matcher, text, [&](const LineMatch& m) {
        if (!shown) shown = reported_path(root, job.abs);
        out.matches.push_back(match_record(m.number, *shown, text.substr(m.begin, m.end - m.begin)));
        return out.matches.size() < wanted;
      });
      // A matcher that saw the stop may have answered anything: the file's
      // lines are not used, here or after it.
      if (stop_requested()) out.stopped = true;
    }
  }
  shelf.give(std::move(buffer));
  return out;
}

// The scan's state. Files are listed and checked against the limits in walk
// order on the calling thread and read and matched in batches on the pool,
// one batch at a time while the walk goes on to form the next; outcomes are
// taken in walk order, so the result is the one a file-by-file scan gives.
//
// A file joins a batch only while the limits would hold if every file before
// it held its listed size. A file may hold more than it lists (a pseudo-file
// lists 0, a file grows): it is read to its end, up to the per-file cap or
// what the budget has left, whichever is less, and its outcome is checked
// again against the limits as they stand when it is taken, so the result is
// still the file-by-file one. A file that holds more than the cap is passed
// over like one that lists more, its bytes counted against the budget; one
// that holds more than the budget has left ends the scan.
class Scan {
 public:
  Scan(const SearchMatcher& matcher, const std::string& root, const FileIo& io)
      : matcher_(matcher), root_(root), io_(io) {}
  ~Scan() { finish_running(); }
  Scan(const Scan&) = delete;
  Scan& operator=(const Scan&) = delete;

  // Whether a file of `size` bytes may still be read. False once the limits
  // leave it out, and then the scan is over.
  bool admits(std::uint64_t size) {
    const std::uint64_t queued_files = forming_.size() + running_.size();
    if (!over_limits(files_ + queued_files, bytes_ + forming_bytes_ + running_bytes_, size)) return true;
    // Queued files may read short or fail: only their outcomes can tell.
    drain();
    if (over_limits(files_, bytes_, size)) stopped_ = true;
    return !stopped_;
  }

  // Queues the walk's current entry, of `size` bytes. False once the scan is
  // over.
  bool add(const Walker& walk, std::uint64_t size) {
    const std::string_view abs = walk.path();
    const std::size_t name_at = static_cast<std::size_t>(walk.name_at_parent() - abs.data());
    DirRef dir;
    if (walk.parent_fd() != AT_FDCWD) {
      // Siblings are listed one after another: one duplicate serves a run.
      const std::string_view dir_path = abs.substr(0, name_at);
      if (!dir_ || dir_path != dir_path_) {
        int fd = ::fcntl(walk.parent_fd(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
          // The queued runs' descriptors may be what ran out.
          drain();
          fd = ::fcntl(walk.parent_fd(), F_DUPFD_CLOEXEC, 0);
        }
        if (fd < 0) {
          incomplete_ = true;
          return !stopped_;
        }
        dir_ = std::make_shared<const Fd>(fd);
        dir_path_.assign(dir_path);
      }
      dir = dir_;
    }
    const std::uint64_t queued = saturating_add(bytes_, forming_bytes_ + running_bytes_);
    const std::uint64_t room = MAX_SEARCH_TOTAL_BYTES - std::min(MAX_SEARCH_TOTAL_BYTES, queued);
    forming_.push_back(
        ScanJob{std::move(dir), std::string(abs), name_at, size, std::min(MAX_SEARCH_FILE_BYTES, room)});
    forming_bytes_ += size;
    if (forming_.size() >= batch_files_ || forming_bytes_ >= MAX_BATCH_BYTES) submit();
    return !stopped_;
  }

  // Reads what is still queued.
  void drain() {
    submit();
    finish_running();
  }

  bool incomplete() const { return incomplete_ || stopped_; }
  void interrupt() { interrupted_ = true; }
  bool interrupted() const { return interrupted_; }
  std::uint64_t files() const { return files_; }
  std::uint64_t bytes() const { return bytes_; }
  JsonValue::Array take_matches() { return std::move(matches_); }

 private:
  static bool over_limits(std::uint64_t files, std::uint64_t bytes, std::uint64_t size) {
    return files >= MAX_SEARCH_FILES || saturating_add(bytes, size) > MAX_SEARCH_TOTAL_BYTES;
  }

  // Sends the forming batch to be read, after taking the running one's
  // outcomes.
  void submit() {
    finish_running();
    // Files queued before a stop are dropped unread: the scan is cut short.
    if (!stopped_ && !forming_.empty() && stop_requested()) interrupted_ = true;
    if (stopped_ || forming_.empty() || stop_requested()) {
      forming_.clear();
      forming_bytes_ = 0;
      return;
    }
    running_.swap(forming_);
    running_bytes_ = forming_bytes_;
    forming_bytes_ = 0;
    forming_.clear();
    outcomes_.assign(running_.size(), ScanOutcome{});
    wanted_ = MAX_SEARCH_MATCHES - matches_.size();
    batch_files_ = std::min(batch_files_ * 2, MAX_BATCH_FILES);
    if (running_.size() <= INLINE_BATCH_FILES) {
      for (std::size_t i = 0; i < running_.size(); ++i) read_one(i);
    } else {
      pool_batch_.emplace(running_.size(), read_one_fn_);
    }
    running_now_ = true;
    // An early end is found out now rather than a batch later.
    if (!pool_batch_) finish_running();
  }

  // Waits for the running batch and takes its outcomes in order.
  void finish_running() {
    if (!running_now_) return;
    // Waits for the pool's reads; a read that ran out of memory fails the
    // request here rather than leaving its outcome empty.
    if (pool_batch_) pool_batch_->wait();
    pool_batch_.reset();
    running_now_ = false;
    for (std::size_t i = 0; i < outcomes_.size() && !stopped_; ++i) {
      take(running_[i], outcomes_[i]);
    }
    running_bytes_ = 0;
    running_.clear();
    outcomes_.clear();
  }

  // Takes one file's outcome, in walk order, against the limits as they
  // stand now.
  void take(ScanJob& job, ScanOutcome& o) {
    // A file cut short by a stop ends the scan before it: the lines taken
    // are those of the files before it, as a full scan lists them.
    if (o.stopped) {
      stopped_ = true;
      interrupted_ = true;
      return;
    }
    // Files before it may have held more than they listed.
    if (over_limits(files_, bytes_, job.size)) {
      stopped_ = true;
      return;
    }
    if (o.failed) {
      incomplete_ = true;
      return;
    }
    const std::uint64_t limit = std::min(MAX_SEARCH_FILE_BYTES, MAX_SEARCH_TOTAL_BYTES - bytes_);
    if (o.over && job.limit < limit) {
      // Read against a smaller limit than the one that holds now (a file
      // before it read short): read it again against this one.
      job.limit = limit;
      o = scan_file(job, matcher_, root_, wanted_, shelf_, io_);
      return take(job, o);
    }
    if (o.over || o.bytes > limit) {
      if (limit < MAX_SEARCH_FILE_BYTES) {
        stopped_ = true;  // more than the budget has left
      } else {
        bytes_ += limit;  // larger than the cap: passed over, but it was read
      }
      return;
    }
    ++files_;
    bytes_ += o.bytes;
    for (JsonValue& m : o.matches) {
      matches_.push_back(std::move(m));
      if (matches_.size() >= MAX_SEARCH_MATCHES) {
        stopped_ = true;
        break;
      }
    }
  }

  void read_one(std::size_t i) { outcomes_[i] = scan_file(running_[i], matcher_, root_, wanted_, shelf_, io_); }

  const SearchMatcher& matcher_;
  const std::string& root_;
  const FileIo& io_;
  BufferShelf shelf_;
  std::vector<ScanJob> forming_, running_;
  std::vector<ScanOutcome> outcomes_;
  const std::function<void(std::size_t)> read_one_fn_ = [this](std::size_t i) { read_one(i); };
  std::size_t wanted_ = 0;
  std::size_t batch_files_ = 1;
  bool running_now_ = false;
  // The running batch when it went to the pool. Only the calling thread
  // opens and waits for it; read_one touches nothing but its own file's
  // slots, the shelf (locked), the matcher (safe to share, see
  // SearchMatcher) and the FileIo (likewise).
  std::optional<TaskBatch> pool_batch_;
  DirRef dir_;            // the duplicate made for the latest run of siblings
  std::string dir_path_;  // its path, ending in "/"
  std::uint64_t forming_bytes_ = 0, running_bytes_ = 0;  // listed sizes of each batch
  std::uint64_t files_ = 0, bytes_ = 0;
  JsonValue::Array matches_;
  bool stopped_ = false;
  bool incomplete_ = false;
  bool interrupted_ = false;  // a stop of the request ended the scan
};

}  // namespace

CommandOutcome run_search(const SearchArgs& args, const FileIo& io) {
  if (args.pattern.empty()) return fail(std::string("pattern kosong"));
  auto scope = resolve_scope(args.root, args.path);
  if (!scope) return fail(std::move(scope.error()));
  auto matcher = search_matcher_cache().get(args.pattern, args.case_sensitive);
  if (!matcher) return fail("regex tidak valid: " + matcher.error());
  std::optional<Glob> include;
  if (args.include) {
    auto glob = Glob::compile(*args.include);
    if (!glob) return fail("include glob tidak valid: " + glob.error());
    include = std::move(glob.value());
  }

  Scan scan(**matcher, scope->root, io);
  bool walk_failed = false;
  Walker walk(scope->root, scope->scope);
  while (walk.next()) {
    if (stop_requested()) break;
    if (walk.is_error()) {
      walk_failed = true;
      continue;
    }
    if (walk.type() != EntryType::File) continue;
    const std::string_view abs = walk.path();
    const std::string_view rel = path_within(scope->root, abs) ? path_below(scope->root, abs) : abs;
    if (include && !include->matches(rel)) continue;

    struct stat st;
    if (walk.stat(st, io) != 0) {
      walk_failed = true;
      continue;
    }
    // Something other than a regular file may have taken the listed entry's
    // place; it is passed over like any non-file.
    if (!S_ISREG(st.st_mode)) continue;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > MAX_SEARCH_FILE_BYTES) continue;
    if (!scan.admits(size) || !scan.add(walk, size)) break;
  }
  // The files queued before a stop are taken as far as they were read.
  if (stop_requested()) scan.interrupt();
  scan.drain();

  CommandSuccess out;
  out.data = JsonValue::object();
  out.data.set("complete", JsonValue::boolean(!walk_failed && !scan.incomplete() && !scan.interrupted()));
  out.data.set("matches", JsonValue::array(scan.take_matches()));
  out.files_scanned = scan.files();
  out.bytes_scanned = scan.bytes();
  return out;
}

}  // namespace qn
