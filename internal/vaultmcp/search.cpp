// search_notes over the vault. Reading thousands of notes is mostly the kernel's work
// (opening, reading and closing each file), so the notes are read and matched on several
// threads while the calling thread walks the folders, hands the notes out in batches in
// walk order and takes their hits back in that same order: the answer, its limit and the
// notes named as not scanned are those of a walk that reads one note after the other.
//
// Threads: the calling thread owns the walk, the answer and the merge; helpers only read
// the notes of the batch they took and fill in its results. The queue of batches, the
// hand-out position and the end flag are guarded by the search's lock; a batch's results
// are written by the one thread that took it before it is marked done under the lock, and
// read by the calling thread after that.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "base/strings.h"
#include "base/thread.h"
#include "internal/vaultmcp/vault.h"

namespace kavrino::vaultmcp {
namespace {

constexpr size_t kHitTextCap = 240;
// Notes go out in batches of up to this many, from one folder: handing out each note on its
// own costs a wake-up of a few microseconds, about what reading the note does.
constexpr size_t kSearchBatch = 32;
// Notes handed out ahead of the merge at most. When the window is full the walking thread
// reads or waits instead of handing out; on a busy machine a thread that has waited is slow
// to run again, and one reader preempted on the note the merge needs holds back all the
// others once the window fills behind it. The window covers such a preemption (a few
// milliseconds of reading by every thread).
constexpr size_t kSearchNotesAhead = 2048;
// The matching lines that the notes ahead may hold at most, each note up to the limit: a
// search with a high limit gets a narrower window, down to kSearchMinNotesAhead.
constexpr size_t kSearchLinesAhead = 128 * 1024;
constexpr size_t kSearchMinNotesAhead = 256;
// Batches ahead at most: bounds the folder descriptors held open.
constexpr size_t kSearchBatchesAhead = 128;
// Notes read one at a time by the calling thread before helpers start: a search that meets
// its limit in its first notes, as searches for common words do, pays for no threads.
constexpr size_t kNotesBeforeHelpers = 64;
// Helpers beyond the calling thread, at most. On a busy machine each runnable thread gets
// its share of the cores, so a few more readers finish sooner; past this, the one thread
// that walks the folders cannot keep them fed and the file system's own locks make each
// note dearer.
constexpr int kMaxSearchHelpers = 5;

// Threads this process may run on: one less than that reads beside the calling thread.
int searchHelperCount() {
  int cores = 1;
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
#else
  cores = static_cast<int>(std::thread::hardware_concurrency());
#endif
  return std::clamp(cores - 1, 0, kMaxSearchHelpers);
}

// A duplicate of a walked folder's descriptor, kept while notes of the folder wait to be
// read: the walk closes its own as soon as it leaves the folder.
struct SearchFolder {
  int fd = -1;
  ~SearchFolder() {
    if (fd >= 0) ::close(fd);
  }
};

// A note of a batch. Its path and the name it is opened by (within its folder, or
// absolute when the search names one note) are held in the batch's text, each followed by
// a NUL: most notes have no hit, and need no strings of their own.
struct SearchNote {
  size_t pathAt = 0;
  size_t pathSize = 0;
  size_t nameAt = 0;
  size_t nameSize = 0;
  EntryType type = EntryType::File;
  // Filled in by the thread that reads it.
  bool tooLarge = false;
  std::vector<SearchHit> lines;
};

struct SearchBatch {
  std::shared_ptr<SearchFolder> folder;  // for notes of type File; null with AT_FDCWD
  std::string text;  // the notes' paths and names; not changed once handed out
  std::vector<SearchNote> notes;
  bool done = false;  // guarded by the search's lock; a done batch is never handed out
  size_t lines = 0;   // matching lines found in its notes; set before done

  void add(std::string_view path, std::string_view name, EntryType type) {
    SearchNote& n = notes.emplace_back();
    n.type = type;
    n.pathAt = text.size();
    n.pathSize = path.size();
    text.append(path);
    text.push_back('\0');
    n.nameSize = name.size();
    if (path.ends_with(name)) {
      n.nameAt = n.pathAt + path.size() - name.size();
      return;
    }
    n.nameAt = text.size();
    text.append(name);
    text.push_back('\0');
  }
  std::string_view path(const SearchNote& n) const { return {text.data() + n.pathAt, n.pathSize}; }
  std::string_view name(const SearchNote& n) const { return {text.data() + n.nameAt, n.nameSize}; }
};

// The patterns of one thread: RE2 objects may be shared, but each keeps one cache behind
// a lock, which threads matching thousands of notes would take turns at.
struct SearchPatterns {
  RE2 line;
  std::optional<RE2> wholeText;
  SearchPatterns(const std::string& linePattern, const std::optional<std::string>& textPattern,
                 const RE2::Options& opts)
      : line(linePattern, opts) {
    if (textPattern) {
      wholeText.emplace(*textPattern, opts);
      if (!wholeText->ok()) wholeText.reset();
    }
  }
};

// Notes and canvases are searched: the extension of the name's last segment, in any case.
bool isSearched(std::string_view name) {
  const size_t cut = name.find_last_of("./");
  if (cut == std::string_view::npos || name[cut] != '.') return false;
  const std::string_view ext = name.substr(cut);
  return base::equalFoldAscii(ext, ".md") || base::equalFoldAscii(ext, ".canvas");
}

bool isAsciiLetter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// A test that a note may hold a literal query, far cheaper than running the pattern over
// it: the note must hold the query's longest run of ASCII bytes, compared exactly or, for
// a case-blind query, with ASCII letters folded. Under (?i) the pattern also matches k
// and s to the Kelvin sign and the long s, so those letters end a run. A note without the
// run has no match; one with it is still matched by the pattern.
class LiteralFilter {
 public:
  LiteralFilter(std::string_view query, bool caseSensitive) : caseSensitive_(caseSensitive) {
    std::string run;
    for (char ch : query) {
      const auto c = static_cast<unsigned char>(ch);
      const bool foldsOutOfAscii = !caseSensitive && ((c | 0x20) == 'k' || (c | 0x20) == 's');
      if (c >= 0x80 || foldsOutOfAscii) {
        if (run.size() > needle_.size()) needle_ = run;
        run.clear();
        continue;
      }
      run.push_back(static_cast<char>(fold(c)));
    }
    if (run.size() > needle_.size()) needle_ = run;
  }

  // Shorter runs are found in nearly every note.
  bool useful() const { return needle_.size() >= 3; }

  bool mayHold(std::string_view text) const {
    const size_t m = needle_.size();
    if (text.size() < m) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* want = reinterpret_cast<const unsigned char*>(needle_.data());
    auto holdsAt = [&](size_t at) {
      for (size_t j = 0; j < m; ++j) {
        if (fold(p[at + j]) != want[j]) return false;
      }
      return true;
    };
    size_t at = 0;
#if defined(__SSE2__)
    // Sixteen places at a time: those whose first and last bytes agree with the run's.
    const __m128i first = _mm_set1_epi8(static_cast<char>(want[0]));
    const __m128i last = _mm_set1_epi8(static_cast<char>(want[m - 1]));
    const __m128i firstFold = _mm_set1_epi8(static_cast<char>(foldBit(want[0])));
    const __m128i lastFold = _mm_set1_epi8(static_cast<char>(foldBit(want[m - 1])));
    for (; at + m - 1 + 16 <= text.size(); at += 16) {
      const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)), firstFold);
      const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + m - 1)), lastFold);
      auto places = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
      for (; places != 0; places &= places - 1) {
        if (holdsAt(at + static_cast<size_t>(std::countr_zero(places)))) return true;
      }
    }
#endif
    for (; at + m <= text.size(); ++at) {
      if (holdsAt(at)) return true;
    }
    return false;
  }

 private:
  // The bit that folds an ASCII letter's two cases together; none for other bytes, whose
  // only match is themselves.
  unsigned char foldBit(unsigned char c) const { return !caseSensitive_ && isAsciiLetter(c) ? 0x20 : 0; }
  unsigned char fold(unsigned char c) const { return c | foldBit(c); }

  bool caseSensitive_;
  std::string needle_;  // folded as fold() does
};

// The query as the search runs it: the pattern every line and path is matched with, the
// pattern a note's whole text is passed over with when that is safe, and the literal
// filter of a plain query that is long enough to be worth it.
struct SearchQuery {
  RE2::Options opts;
  std::string linePattern;
  std::optional<std::string> textPattern;
  std::optional<LiteralFilter> literal;
};

// A note whose text as a whole does not match has no matching line either, so most notes
// are passed over in one run of the pattern. Multi-line mode keeps ^ and $ at line ends;
// patterns that could undo that (text anchors, flag groups) are matched line by line.
bool wholeTextMatchIsSafe(std::string_view query, bool regex) {
  return !regex || (query.find("\\A") == std::string_view::npos && query.find("\\z") == std::string_view::npos &&
                    query.find("(?") == std::string_view::npos);
}

base::Result<SearchQuery> compileSearchQuery(std::string_view query, bool regex, bool caseSensitive) {
  SearchQuery q;
  std::string pattern = regex ? std::string(query) : RE2::QuoteMeta(re2::StringPiece(query.data(), query.size()));
  std::string flags = caseSensitive ? "" : "(?i)";
  q.opts.set_log_errors(false);
  q.linePattern = flags + pattern;
  {
    RE2 re(q.linePattern, q.opts);
    if (!re.ok()) return base::fail("invalid regex: " + re.error());
  }
  if (wholeTextMatchIsSafe(query, regex)) q.textPattern = "(?m)" + flags + pattern;
  if (!regex) {
    q.literal.emplace(query, caseSensitive);
    if (!q.literal->useful()) q.literal.reset();
  }
  return q;
}

// A matching line as a hit shows it: trimmed, and cut at kHitTextCap bytes.
std::string searchHitText(std::string_view line) {
  std::string shown(base::trimSpace(line));
  if (shown.size() > kHitTextCap) {
    shown.resize(kHitTextCap);
    shown += "…";
  }
  return shown;
}

// Adds the note's matching lines to out, in order, until it holds most.
void collectMatchingLines(std::string_view path, std::string_view all, const RE2& linePattern, size_t most,
                          std::vector<SearchHit>& out) {
  size_t start = 0;
  for (int line = 1; out.size() < most; ++line) {
    size_t nl = all.find('\n', start);
    std::string_view l = all.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (RE2::PartialMatch(re2::StringPiece(l.data(), l.size()), linePattern)) {
      out.push_back({std::string(path), line, searchHitText(l)});
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

// One search over the vault. The calling thread walks the folders and hands the notes out
// in batches (visit, handOut), helpers and the calling thread read them (takeOne), and the
// calling thread merges the read batches in walk order (progress) until the walk ends or
// the limit is met.
class NoteSearch {
 public:
  NoteSearch(const Vault& vault, const SearchQuery& query, int limit, std::vector<std::string>* notScanned)
      : vault_(vault),
        query_(query),
        limit_(limit),
        notScanned_(notScanned),
        linesPerNote_(static_cast<size_t>(std::max(limit, 0)) + 1),
        notesWindow_(std::clamp(kSearchLinesAhead / linesPerNote_, kSearchMinNotesAhead, kSearchNotesAhead)),
        mine_(query.linePattern, query.textPattern, query.opts) {}
  NoteSearch(const NoteSearch&) = delete;
  NoteSearch& operator=(const NoteSearch&) = delete;

  // Walks the folder, merges every note handed out unless the limit was met, and stops
  // the helpers; answers the walk's failure.
  base::Status run(const std::string& rel);
  // The hits in walk order, and whether more than the limit matched.
  std::pair<std::vector<SearchHit>, bool> takeAnswer() { return {std::move(hits_), more_}; }

 private:
  // Reading, on any thread.
  void readNote(const SearchBatch& batch, SearchNote& job, int dirFd, const SearchPatterns& p, ScanBuffer& buf) const;
  void readBatch(SearchBatch& batch, const SearchPatterns& p, ScanBuffer& buf) const;
  bool takeOne(std::unique_lock<std::mutex>& lock, const SearchPatterns& p, ScanBuffer& buf);
  void helperLoop();
  void startHelpers();
  void stopHelpers();

  // Merging, on the calling thread.
  bool addHit(SearchHit h);
  bool merge(SearchBatch& batch);
  void mergeDoneBatches(std::unique_lock<std::mutex>& lock);
  void progress(bool wait);

  // Walking, on the calling thread.
  bool windowFull();
  void handOut(SearchBatch&& b);
  bool visit(const std::string& path, const DirEntry& e);
  bool enterFolderOf(const std::string& path, const DirEntry& e);
  bool readWithoutFolder(const std::string& path, const DirEntry& e);
  void addToBatch(const std::string& path, const DirEntry& e);
  void finishWalk();

  const Vault& vault_;
  const SearchQuery& query_;
  const int limit_;
  std::vector<std::string>* const notScanned_;
  // A note needs no more matching lines than would pass the limit.
  const size_t linesPerNote_;
  const size_t notesWindow_;
  // The calling thread's own patterns and buffer.
  const SearchPatterns mine_;
  ScanBuffer buf_{kScanNoteCap};

  std::mutex mu_;
  std::condition_variable handedOut_;  // a batch was added, or the search ended
  std::condition_variable finished_;   // a batch was done
  // Guarded by mu_. The batches not merged yet, in walk order; a batch stays in place (and
  // may be worked on) until it is merged and taken off the front.
  std::deque<SearchBatch> jobs_;
  size_t next_ = 0;        // guarded by mu_: batches before this one have been taken
  bool ended_ = false;     // guarded by mu_: helpers take no more batches
  size_t linesAhead_ = 0;  // guarded by mu_: the matching lines of the done batches in jobs_

  std::vector<std::thread> helpers_;
  bool helpersStarted_ = false;

  std::vector<SearchHit> hits_;
  bool more_ = false;
  bool stopped_ = false;   // the limit is met: the walk ends
  size_t notesAhead_ = 0;  // the notes in jobs_; only the calling thread adds or removes batches

  // The walk's place: the folder being visited and the batch being filled (not handed out yet).
  std::string folderKey_;
  std::shared_ptr<SearchFolder> folderFd_;
  SearchBatch batch_;
  size_t walked_ = 0;
};

void NoteSearch::readNote(const SearchBatch& batch, SearchNote& job, int dirFd, const SearchPatterns& p,
                          ScanBuffer& buf) const {
  const std::string_view path = batch.path(job);
  DirEntry e{batch.name(job), job.type, dirFd};
  auto text = vault_.readScanned(path, e, buf, &job.tooLarge);
  if (!text) return;
  if (query_.literal && !query_.literal->mayHold(*text)) return;
  if (p.wholeText && !RE2::PartialMatch(re2::StringPiece(text->data(), text->size()), *p.wholeText)) return;
  collectMatchingLines(path, *text, p.line, linesPerNote_, job.lines);
}

void NoteSearch::readBatch(SearchBatch& batch, const SearchPatterns& p, ScanBuffer& buf) const {
  const int dirFd = batch.folder ? batch.folder->fd : AT_FDCWD;
  for (auto& note : batch.notes) {
    readNote(batch, note, dirFd, p, buf);
    batch.lines += note.lines.size();
  }
}

// Reads the next batch not taken yet; false when there is none. Called with the lock.
bool NoteSearch::takeOne(std::unique_lock<std::mutex>& lock, const SearchPatterns& p, ScanBuffer& buf) {
  if (next_ >= jobs_.size()) return false;
  SearchBatch& batch = jobs_[next_++];
  if (batch.done) return true;
  lock.unlock();
  readBatch(batch, p, buf);
  lock.lock();
  batch.done = true;
  linesAhead_ += batch.lines;
  finished_.notify_one();
  return true;
}

void NoteSearch::helperLoop() {
  const SearchPatterns own(query_.linePattern, query_.textPattern, query_.opts);
  ScanBuffer buf(kScanNoteCap);
  std::unique_lock lock(mu_);
  for (;;) {
    handedOut_.wait(lock, [&] { return ended_ || next_ < jobs_.size(); });
    if (ended_) return;
    takeOne(lock, own, buf);
  }
}

void NoteSearch::startHelpers() {
  helpersStarted_ = true;
  for (int k = searchHelperCount(); k > 0; --k) {
    // Without a helper the calling thread reads every note itself.
    auto t = base::startThread("vault search", [this] { helperLoop(); });
    if (!t) break;
    helpers_.push_back(std::move(*t));
  }
}

void NoteSearch::stopHelpers() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  handedOut_.notify_all();
  for (auto& t : helpers_) t.join();
}

bool NoteSearch::addHit(SearchHit h) {
  if (static_cast<int>(hits_.size()) >= limit_) {
    more_ = true;
    return false;
  }
  hits_.push_back(std::move(h));
  return true;
}

// Each note's hits in walk order: its name, then its lines. False once the limit is met.
bool NoteSearch::merge(SearchBatch& batch) {
  for (auto& note : batch.notes) {
    const std::string_view path = batch.path(note);
    const bool nameMatches = (!query_.literal || query_.literal->mayHold(path)) &&
                             RE2::PartialMatch(re2::StringPiece(path.data(), path.size()), mine_.line);
    if (nameMatches && !addHit({std::string(path), 0, ""})) return false;
    if (note.tooLarge && notScanned_) notScanned_->emplace_back(path);
    for (auto& h : note.lines) {
      if (!addHit(std::move(h))) return false;
    }
  }
  return true;
}

// Merges the done batches at the front, in walk order, until one is not done or the limit
// is met. Called with the lock, which it lets go of while merging.
void NoteSearch::mergeDoneBatches(std::unique_lock<std::mutex>& lock) {
  while (!stopped_ && !jobs_.empty() && jobs_.front().done) {
    SearchBatch& batch = jobs_.front();
    lock.unlock();
    stopped_ = !merge(batch);
    lock.lock();
    // Batches are taken in order, so the front was taken unless it was read at once.
    notesAhead_ -= batch.notes.size();
    linesAhead_ -= batch.lines;
    jobs_.pop_front();  // its folder closes once its last note is merged
    if (next_ > 0) --next_;
  }
}

// Merges the done batches at the front; then, when asked to wait and the front is not
// done, reads a batch no helper has taken yet, or else waits for one.
void NoteSearch::progress(bool wait) {
  std::unique_lock lock(mu_);
  mergeDoneBatches(lock);
  if (stopped_ || !wait || jobs_.empty()) return;
  if (takeOne(lock, mine_, buf_)) return;
  finished_.wait(lock, [&] { return jobs_.front().done; });
}

// The walk pauses while the window is full, and also once the lines already found ahead
// of the merge are more than the limit still takes: merging the notes handed out will meet
// it, so no further note is needed, and the hits held stay bounded by the limit.
bool NoteSearch::windowFull() {
  // Only this thread adds or removes batches, so it may read their number without the lock.
  if (jobs_.size() >= kSearchBatchesAhead || notesAhead_ >= notesWindow_) return true;
  const size_t cap = static_cast<size_t>(std::max(limit_, 0));
  const size_t takes = cap - std::min(hits_.size(), cap);
  std::lock_guard lock(mu_);
  return linesAhead_ > takes;
}

void NoteSearch::handOut(SearchBatch&& b) {
  notesAhead_ += b.notes.size();
  {
    std::lock_guard lock(mu_);
    if (b.done) linesAhead_ += b.lines;
    jobs_.push_back(std::move(b));
  }
  handedOut_.notify_one();
  progress(false);
  // Until helpers start, each note is read and merged before the walk goes on.
  while (!stopped_ && !jobs_.empty() && (!helpersStarted_ || windowFull())) progress(true);
}

// The walk's visit of one entry; false ends the walk.
bool NoteSearch::visit(const std::string& path, const DirEntry& e) {
  if (!isSearched(e.name)) return true;
  if (e.type == EntryType::File && e.dirFd != AT_FDCWD) {
    if (!enterFolderOf(path, e)) return false;
    if (folderFd_->fd < 0) return readWithoutFolder(path, e);
  }
  addToBatch(path, e);
  return !stopped_;
}

// One duplicate per folder visit; the walk's relative path names the folder. A note of
// another folder ends the batch being filled; false when handing it out met the limit.
bool NoteSearch::enterFolderOf(const std::string& path, const DirEntry& e) {
  std::string_view key = std::string_view(path).substr(0, path.size() - e.name.size());
  if (folderFd_ && folderKey_ == key) return true;
  if (!batch_.notes.empty()) handOut(std::exchange(batch_, SearchBatch{}));
  if (stopped_) return false;
  folderKey_ = key;
  folderFd_ = std::make_shared<SearchFolder>();
  folderFd_->fd = ::fcntl(e.dirFd, F_DUPFD_CLOEXEC, 0);
  batch_.folder = folderFd_;
  return true;
}

// Out of descriptors: the note is read here while the walk's own one is open.
bool NoteSearch::readWithoutFolder(const std::string& path, const DirEntry& e) {
  SearchBatch now;
  now.add(path, e.name, e.type);
  readNote(now, now.notes.front(), e.dirFd, mine_, buf_);
  now.lines = now.notes.front().lines.size();
  now.done = true;
  handOut(std::move(now));
  folderFd_.reset();
  batch_.folder.reset();
  return !stopped_;
}

// Notes go out one at a time until helpers start, then in batches.
void NoteSearch::addToBatch(const std::string& path, const DirEntry& e) {
  batch_.add(path, e.name, e.type);
  if (!helpersStarted_ && ++walked_ > kNotesBeforeHelpers) startHelpers();
  if (batch_.notes.size() >= (helpersStarted_ ? kSearchBatch : 1)) {
    handOut(std::exchange(batch_, SearchBatch{folderFd_}));
    if (helpersStarted_) batch_.notes.reserve(kSearchBatch);
  }
}

// Hands out the last batch and merges everything handed out, unless the limit was met.
void NoteSearch::finishWalk() {
  if (!stopped_ && !batch_.notes.empty()) handOut(std::move(batch_));
  batch_ = SearchBatch{};
  folderFd_.reset();
  while (!stopped_ && !jobs_.empty()) progress(true);
}

base::Status NoteSearch::run(const std::string& rel) {
  auto status = vault_.walk(rel, true, [this](const std::string& path, const DirEntry& e) { return visit(path, e); });
  finishWalk();
  stopHelpers();
  return status;
}

}  // namespace

base::Result<std::pair<std::vector<SearchHit>, bool>> Vault::Search(std::string_view query, std::string_view folder,
                                                                    bool regex, bool caseSensitive, int limit,
                                                                    std::vector<std::string>* notScanned) const {
  if (base::trimSpace(query).empty()) return base::fail("query is required");
  auto rel = cleanRel(folder);
  if (!rel) return base::fail(rel.error());
  auto compiled = compileSearchQuery(query, regex, caseSensitive);
  if (!compiled) return base::fail(compiled.error());
  NoteSearch search(*this, *compiled, limit, notScanned);
  if (auto status = search.run(*rel); !status) return base::fail(status.error());
  return search.takeAnswer();
}

}  // namespace kavrino::vaultmcp
