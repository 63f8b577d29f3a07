// io/report_files.cpp: the report-file writer (report_files.h).
//
// The run's staged files live in one process-wide list, as the run's other choices do; every
// stop empties it through the cleanup registered with numeric/check.h. The paths of the
// temporary files, and that of the report lock file while this run may remove it, are also
// kept in fixed slots that a signal handler may read, since a handler must not touch the
// list or allocate.
#include "io/report_files.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <new>
#include <signal.h>
#include <sstream>
#include <streambuf>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "numeric/check.h"
#include "numeric/fit_context.h"
#include "numeric/thread_pool.h"

namespace {

// Writes n bytes at p to fd, resuming after partial writes and interruptions. Returns 0, or
// the errno of the write that failed.
int write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (w == 0) {
            return EIO;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

// A stream buffer that writes to a file descriptor and keeps the errno of its first failed
// write: a plain file stream only turns bad and loses the reason. After a failure it accepts
// nothing more, so the stream that uses it turns bad too. Line by line (for a terminal) it
// has no put area, so that every character reaches overflow() or xsputn() and a line end is
// seen; otherwise it fills a put area of kSize bytes.
class CheckedFdBuf : public std::streambuf {
   public:
    CheckedFdBuf(int fd, bool lineBuffered) : fd_(fd), lineBuffered_(lineBuffered) {
        if (!lineBuffered_) {
            // Without the memory for the buffer (a run started under a tight limit on the
            // address space) the stream writes line by line instead. malloc, not new: even
            // new (std::nothrow) throws and catches inside, and there may be no memory left
            // for the exception, which ends the program.
            buffer_ = static_cast<char*>(std::malloc(kSize));
            lineBuffered_ = buffer_ == nullptr;
            setp(buffer_, buffer_ + (buffer_ != nullptr ? kSize : 0));
        }
    }
    ~CheckedFdBuf() override {
        std::free(buffer_);
    }
    CheckedFdBuf(const CheckedFdBuf&) = delete;
    CheckedFdBuf& operator=(const CheckedFdBuf&) = delete;

    // The errno of the first failed write, 0 while every write succeeded.
    int error() const {
        return error_;
    }
    void fail(int err) {
        if (error_ == 0) {
            error_ = err;
        }
    }

   protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            return drain() ? traits_type::not_eof(c) : traits_type::eof();
        }
        const char ch = traits_type::to_char_type(c);
        if (lineBuffered_) {
            return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
        }
        if (!drain()) {
            return traits_type::eof();
        }
        *pptr() = ch;
        pbump(1);
        return c;
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (error_ != 0) {
            return 0;
        }
        const std::size_t count = static_cast<std::size_t>(n);
        if (lineBuffered_) {
            line_.append(s, count);
            const bool lineEnd = std::memchr(s, '\n', count) != nullptr;
            return (lineEnd || line_.size() >= kSize) && !drain() ? 0 : n;
        }
        std::size_t done = 0;
        while (done < count) {
            if (pptr() == epptr() && !drain()) {
                return static_cast<std::streamsize>(done);
            }
            const std::size_t k =
                std::min(static_cast<std::size_t>(epptr() - pptr()), count - done);
            traits_type::copy(pptr(), s + done, k);
            pbump(static_cast<int>(k));
            done += k;
        }
        return n;
    }

    int sync() override {
        return drain() ? 0 : -1;
    }

   private:
    static constexpr std::size_t kSize = 1 << 16;

    // Writes what is held. After a failure the bytes are dropped and every later call fails.
    bool drain() {
        if (error_ == 0 && !lineBuffered_) {
            fail(write_all(fd_, pbase(), static_cast<std::size_t>(pptr() - pbase())));
            setp(buffer_, buffer_ + kSize);
        }
        if (error_ == 0 && lineBuffered_) {
            fail(write_all(fd_, line_.data(), line_.size()));
        }
        line_.clear();
        return error_ == 0;
    }

    int fd_;
    bool lineBuffered_;
    char* buffer_ = nullptr;
    std::string line_;
    int error_ = 0;
};

// ---- Temporary-file paths readable by a signal handler.

constexpr int kSlots = 16;
constexpr std::size_t kSlotPath = 4096;
char slotPath[kSlots][kSlotPath];
volatile std::sig_atomic_t slotUsed[kSlots];

// Records path in a free slot; -1 when none is free or the path is too long for one (such a
// file is still written, only a signal would leave it behind).
int take_slot(const std::string& path) {
    if (path.size() >= kSlotPath) {
        return -1;
    }
    for (int i = 0; i < kSlots; i++) {
        if (slotUsed[i] == 0) {
            std::memcpy(slotPath[i], path.c_str(), path.size() + 1);
            slotUsed[i] = 1;
            return i;
        }
    }
    return -1;
}

void free_slot(int i) {
    if (i >= 0) {
        slotUsed[i] = 0;
    }
}

// The lock file this run made and holds, which a signal that ends the run removes.
char lockPath[kSlotPath];
volatile std::sig_atomic_t lockPathUsed = 0;

// Async-signal-safe: unlink and plain reads and writes only.
void remove_slot_files() {
    for (int i = 0; i < kSlots; i++) {
        if (slotUsed[i] != 0) {
            ::unlink(slotPath[i]);
            slotUsed[i] = 0;
        }
    }
    if (lockPathUsed != 0) {
        ::unlink(lockPath);
        lockPathUsed = 0;
    }
}

extern "C" void remove_slot_files_and_end(int sig) {
    remove_slot_files();
    // SA_RESETHAND has restored the default action; the signal stays blocked until the
    // handler returns and then ends the program as it would have without the handler.
    raise(sig);
}

std::terminate_handler previousTerminate = nullptr;

void remove_slot_files_and_terminate() {
    remove_slot_files();
    if (previousTerminate != nullptr) {
        previousTerminate();
    }
    std::abort();
}

// ---- Names.

// The directory part of name with its final "/" ("" for a bare name) and the last component.
void split_name(const std::string& name, std::string& dir, std::string& last) {
    const std::size_t slash = name.find_last_of('/');
    dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    last = slash == std::string::npos ? name : name.substr(slash + 1);
}

// Six characters that make a file name unlikely to be taken; creation is exclusive anyway.
std::string random_suffix() {
    static std::uint64_t state = 0;
    if (state == 0) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        state = (static_cast<std::uint64_t>(getpid()) << 40) ^
                static_cast<std::uint64_t>(now.tv_sec) * 1000000007ULL ^
                static_cast<std::uint64_t>(now.tv_nsec) ^ 0x9e3779b97f4a7c15ULL;
    }
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    std::uint64_t x = state ^ (state >> 29);
    static const char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string s;
    for (int i = 0; i < 6; i++) {
        s.push_back(kAlphabet[x % 62]);
        x /= 62;
    }
    return s;
}

// A name beside name for a file of the writer's own: hidden, and short enough to be a name
// wherever name is one.
std::string sibling_name(const std::string& name) {
    std::string dir;
    std::string last;
    split_name(name, dir, last);
    return dir + "." + last.substr(0, 200) + "." + random_suffix();
}

// ---- The staged files.

struct Staged {
    std::string name;       // the file the user sees
    bool appended = false;  // true: block is appended; false: temp replaces the file
    std::ostringstream block;
    std::string temp;  // the temporary file, "" when there is none
    int fd = -1;       // its descriptor while it is open
    int slot = -1;     // its slot while it exists
    std::unique_ptr<CheckedFdBuf> buffer;
    std::unique_ptr<std::ostream> stream;
};

std::vector<std::unique_ptr<Staged>> staged;

Staged* find_staged(const std::string& name, bool appended) {
    for (const auto& s : staged) {
        if (s->name == name && s->appended == appended) {
            return s.get();
        }
    }
    return nullptr;
}

Staged& staged_entry(const std::string& name, bool appended) {
    set_stop_cleanup(discard_reports);
    Staged* s = find_staged(name, appended);
    if (s == nullptr) {
        staged.push_back(std::make_unique<Staged>());
        s = staged.back().get();
        s->name = name;
        s->appended = appended;
    }
    return *s;
}

// Closes and removes s's temporary file, if it has one.
void drop_temporary(Staged& s) {
    s.stream.reset();
    s.buffer.reset();
    if (s.fd >= 0) {
        ::close(s.fd);
        s.fd = -1;
    }
    if (!s.temp.empty()) {
        ::unlink(s.temp.c_str());
        s.temp.clear();
    }
    free_slot(s.slot);
    s.slot = -1;
}

// ---- The report lock.

struct ReportLock {
    int fd = -1;           // the open lock file, -1 when none
    std::string path;      // its name
    bool created = false;  // this run made it
    bool held = false;     // this run holds it (or the file system has no locks to take)
};

ReportLock reportLock;

// Marks the lock as held; a lock file this run made is then this run's to remove, also by a
// signal that ends the run.
void hold_report_lock() {
    const EndingSignalsBlocked block;
    reportLock.held = true;
    if (reportLock.created && reportLock.path.size() < kSlotPath) {
        std::memcpy(lockPath, reportLock.path.c_str(), reportLock.path.size() + 1);
        lockPathUsed = 1;
    }
}

// Removes the lock file when this run made it and holds it, then lets the lock go. (Until it
// is held, a run that made the file may not remove it: another may hold it.)
void release_report_lock() {
    if (reportLock.fd < 0) {
        return;
    }
    {
        const EndingSignalsBlocked block;
        lockPathUsed = 0;
    }
    if (reportLock.created && reportLock.held && ::unlink(reportLock.path.c_str()) != 0) {
        warn("the lock file " + reportLock.path + " could not be removed: " + std::strerror(errno));
    }
    ::close(reportLock.fd);
    reportLock = ReportLock();
}

// ---- The commit.

// One step of the commit, with what is needed to take it back.
struct Done {
    std::string name;
    bool appended = false;
    int fd = -1;           // appended: the open file, until its block is written
    off_t sizeBefore = 0;  // appended: the file's size before the run
    bool regular = false;  // appended: a regular file, which can be cut back
    bool written = false;  // appended: some of the block may have reached the file
    bool created = false;  // the run made the file: no file had the name before
    std::string backup;    // replaced: a second name of the file it replaced, "" when none
};

// Puts an appended file back as it was before the run: removed if the run created it, else
// cut back to its size (only a regular file can be; a device or a pipe keeps what it got).
void cut_back(Done& d) {
    if (d.created) {
        ::unlink(d.name.c_str());
    } else if (d.written && d.regular) {
        const int fd = d.fd >= 0 ? d.fd : ::open(d.name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            (void)!::ftruncate(fd, d.sizeBefore);
            if (fd != d.fd) {
                ::close(fd);
            }
        }
    }
    if (d.fd >= 0) {
        ::close(d.fd);
        d.fd = -1;
    }
}

// Removes the second name that d kept of the file it replaced. The commit stands when that
// fails, but the user learns which file is left over.
void remove_backup(const Done& d) {
    if (d.backup.empty()) {
        return;
    }
    int err = commit_step_hook != nullptr ? commit_step_hook(CommitStep::kRemoveBackup, d.name) : 0;
    if (err == 0 && ::unlink(d.backup.c_str()) != 0) {
        err = errno;
    }
    if (err != 0) {
        warn("the earlier content of " + d.name + " is left as " + d.backup +
             ", which could not be removed: " + std::strerror(err));
    }
}

// Takes back the steps done, last first.
void roll_back(std::vector<Done>& done) {
    for (auto d = done.rbegin(); d != done.rend(); ++d) {
        if (d->appended) {
            cut_back(*d);
        } else if (!d->backup.empty()) {
            if (::rename(d->backup.c_str(), d->name.c_str()) != 0) {
                warn("the earlier content of " + d->name +
                     " could not be put back and is left as " + d->backup + ": " +
                     std::strerror(errno));
            }
        } else if (d->created) {
            ::unlink(d->name.c_str());
        }
    }
    done.clear();
}

// Opens the file that s's block is appended to. Returns 0, or the errno of the failure (-1
// for a symbolic link) with the text that tells it.
int open_appended(const Staged& s, Done& d, std::string& text) {
    d.name = s.name;
    d.appended = true;
    d.created = true;
    // O_EXCL first, so that the commit knows whether it made the file; O_NOFOLLOW: a final
    // symbolic link is not followed (a dangling one fails O_EXCL and then O_NOFOLLOW).
    d.fd = ::open(
        s.name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0664);
    if (d.fd < 0 && errno == EEXIST) {
        d.created = false;
        d.fd = ::open(s.name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    }
    if (d.fd < 0) {
        const int err = errno;
        if (err == ELOOP) {
            text = "cannot open " + s.name + ": it is a symbolic link, which is not followed";
            return -1;
        }
        text = "cannot open " + s.name;
        return err;
    }
    struct stat st {};
    d.regular = ::fstat(d.fd, &st) == 0 && S_ISREG(st.st_mode);
    d.sizeBefore = d.regular ? st.st_size : 0;
    return 0;
}

// Appends s's block in one write and closes the file. Returns 0, or the errno of the failure
// with the text that tells it.
int write_appended(const Staged& s, Done& d, std::string& text) {
    const std::string bytes = s.block.str();
    int err = commit_step_hook != nullptr ? commit_step_hook(CommitStep::kAppend, s.name) : 0;
    d.written = err == 0;
    if (err == 0) {
        err = write_all(d.fd, bytes.data(), bytes.size());
    }
    if (err == 0) {
        const int fd = d.fd;
        d.fd = -1;
        // A file system may report a failed write only when the file is closed.
        if (::close(fd) != 0) {
            err = errno;
        }
    }
    if (err != 0) {
        text = "cannot write " + s.name;
    }
    return err;
}

// Renames s's temporary file over its name, keeping a second name of the file it replaces
// until the commit is through. Returns 0 or the errno of the failed rename.
int replace_file(Staged& s, Done& d) {
    d.name = s.name;
    struct stat st {};
    d.created = ::lstat(s.name.c_str(), &st) != 0 && errno == ENOENT;
    if (!d.created) {
        // A hard link of the file (or of the symbolic link) about to be replaced; where the
        // file system has none, a later failure cannot put this one back.
        for (int attempt = 0; attempt < 100; attempt++) {
            const std::string backup = sibling_name(s.name);
            if (::linkat(AT_FDCWD, s.name.c_str(), AT_FDCWD, backup.c_str(), 0) == 0) {
                d.backup = backup;
                break;
            }
            if (errno != EEXIST) {
                break;
            }
        }
    }
    int err = commit_step_hook != nullptr ? commit_step_hook(CommitStep::kRename, s.name) : 0;
    if (err == 0 && ::rename(s.temp.c_str(), s.name.c_str()) != 0) {
        err = errno;
    }
    if (err != 0) {
        remove_backup(d);
        return err;
    }
    free_slot(s.slot);
    s.slot = -1;
    s.temp.clear();
    return 0;
}

// Takes back the commit's steps, then stops with the failure (err -1: text alone); the stop
// removes the temporary files that are left.
[[noreturn]] void fail_commit(std::vector<Done>& done, const std::string& text, int err) {
    roll_back(done);
    if (err < 0) {
        stop_on_error_stream(text);
    }
    stop_on_file_error(text, err);
}

// ---- Standard output.

struct StandardOutput {
    CheckedFdBuf* buffer = nullptr;
    std::streambuf* previous = nullptr;
    ~StandardOutput() {
        // Before the standard streams' own end-of-program flush, which must not reach a
        // buffer that no longer exists. The buffer is drained itself, not through std::cout:
        // a stop while the output is muted (a fold of a cross-validation) ends the program
        // with std::cout on the discarding buffer, and what was written before it still
        // belongs on the standard output.
        if (buffer != nullptr) {
            buffer->pubsync();
            std::cout.rdbuf(previous);
            buffer->~CheckedFdBuf();
            std::free(buffer);
        }
    }
};

StandardOutput standardOutput;

}  // namespace

int (*commit_step_hook)(CommitStep step, const std::string& name) = nullptr;

std::string& trans1(std::string& s) {
    if (s.empty()) {
        return s;
    }
    std::size_t i = 0;
    std::size_t j = s.size() - 1;
    while (i < j) {
        std::swap(s[i], s[j]);
        ++i;
        --j;
    }
    return s;
}

std::string report_base_name(const std::string& outFile) {
    // Scanning the reversed name keeps the characters between the last separator and the
    // first "." of the last component: each "." restarts the collection, and the scan stops
    // at the first separator met from the end. std::string lifts any limit on the name length.
    std::string reversed = outFile;
    trans1(reversed);
    std::string base;
    for (const char c : reversed) {
        if (c == '/' || c == '\\') {
            break;
        }
        if (c == '.') {
            base.clear();
        } else {
            base.push_back(c);
        }
    }
    return trans1(base);
}

namespace {

thread_local int muted = 0;  // MutedReports alive on this thread

// Takes every character and keeps none.
class DiscardBuffer : public std::streambuf {
   protected:
    int_type overflow(int_type c) override {
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char*, std::streamsize n) override {
        return n;
    }
};

// The stream of a muted report.
std::ostream& discarding_stream() {
    thread_local std::ostream nowhere(discarding_buffer());  // its state is the thread's
    return nowhere;
}

// The text of the report name of a library fit (numeric/fit_context.h), started afresh when
// fresh is true.
std::ostream& library_report(FitContext& context, const std::string& name, bool fresh) {
    std::unique_ptr<std::ostringstream>& text = context.reports[name];
    if (!text || fresh) {
        text = std::make_unique<std::ostringstream>();
    }
    return *text;
}

}  // namespace

std::streambuf* discarding_buffer() {
    // Never destroyed: a stream may still point here when the program ends (std::cout, when a
    // stop ends a muted stretch), and the standard streams' end-of-program flush comes after
    // the destruction of static objects.
    static DiscardBuffer* const buffer = new DiscardBuffer();
    return buffer;
}

MutedReports::MutedReports() {
    muted++;
}

MutedReports::~MutedReports() {
    muted--;
}

std::ostream& append_to_report(const std::string& name) {
    if (muted > 0) {
        return discarding_stream();
    }
    if (fit_context() != nullptr) {
        return library_report(*fit_context(), name, false);
    }
    return staged_entry(name, true).block;
}

std::ostream& replace_report(const std::string& name) {
    if (muted > 0) {
        return discarding_stream();
    }
    if (fit_context() != nullptr) {
        return library_report(*fit_context(), name, true);
    }
    Staged& s = staged_entry(name, false);
    drop_temporary(s);
    // The new file keeps the permissions of the regular file it replaces, as a file emptied
    // and rewritten in place would.
    struct stat old {};
    const bool keepMode = ::lstat(name.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    int err = EEXIST;
    for (int attempt = 0; attempt < 100 && err == EEXIST; attempt++) {
        const std::string temp = sibling_name(name);
        const EndingSignalsBlocked block;
        // O_EXCL: never a file that exists, nor a symbolic link of that name.
        const int fd =
            ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0664);
        err = fd < 0 ? errno : 0;
        if (fd >= 0) {
            s.fd = fd;
            s.temp = temp;
            s.slot = take_slot(temp);
        }
    }
    if (err != 0) {
        stop_on_file_error("cannot open file: " + name, err);
    }
    if (keepMode && ::fchmod(s.fd, old.st_mode & 0777) != 0) {
        stop_on_file_error("cannot open file: " + name, errno);
    }
    s.buffer = std::make_unique<CheckedFdBuf>(s.fd, false);
    s.stream = std::make_unique<std::ostream>(s.buffer.get());
    return *s.stream;
}

void close_report(const std::string& name) {
    if (muted > 0 || fit_context() != nullptr) {
        return;
    }
    Staged* s = find_staged(name, false);
    if (s == nullptr || s->fd < 0) {
        return;
    }
    s->stream->flush();
    int err = s->buffer->error();
    if (err == 0 && !*s->stream) {
        err = EIO;
    }
    const int fd = s->fd;
    s->fd = -1;
    if (::close(fd) != 0 && err == 0) {
        err = errno;
    }
    if (err != 0) {
        stop_on_file_error("cannot write " + name, err);
    }
}

void stage_report(const std::string& name, const std::string& contents) {
    replace_report(name).write(contents.data(), static_cast<std::streamsize>(contents.size()));
    close_report(name);
}

bool write_in_place(const std::string& name, const std::string& contents) {
    if (fit_context() != nullptr) {
        return false;  // a library fit's reports are texts only
    }
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        stop_on_error_stream("cannot open " + name +
                             ": it is a symbolic link, which is not followed");
    }
    if (S_ISDIR(st.st_mode)) {
        stop_on_file_error("cannot open " + name, EISDIR);
    }
    // A FIFO waits here for its reader, as a redirection would; a signal still ends the wait.
    const int fd = ::open(name.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return false;
        }
        stop_on_file_error("cannot open " + name, errno);
    }
    // What the name has become since it was looked at decides: a regular file is replaced.
    if (::fstat(fd, &st) != 0 || S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    int err = write_all(fd, contents.data(), contents.size());
    if (::close(fd) != 0 && err == 0) {
        err = errno;
    }
    if (err != 0) {
        stop_on_file_error("cannot write " + name, err);
    }
    return true;
}

void commit_reports() {
    if (fit_context() != nullptr) {
        return;  // a library fit's reports stay with its context
    }
    check_standard_output();
    for (const auto& s : staged) {
        if (!s->appended) {
            close_report(s->name);
        }
    }
    std::vector<Done> done;
    // The appended files are opened while signals still end the program: opening a pipe
    // waits for its reader, and an interrupt must still end that wait (removing the
    // temporary files, with nothing committed yet).
    for (const auto& s : staged) {
        if (s->appended) {
            done.emplace_back();
            std::string text;
            const int err = open_appended(*s, done.back(), text);
            if (err != 0) {
                done.pop_back();
                fail_commit(done, text, err);
            }
        }
    }
    // From here on the steps are taken all or not at all. The appends come first: they are
    // the steps most likely to fail (a full disk), and each can be cut back exactly; the
    // renames only move names.
    const EndingSignalsBlocked block;
    std::size_t next = 0;
    for (const auto& s : staged) {
        if (s->appended) {
            std::string text;
            const int err = write_appended(*s, done[next++], text);
            if (err != 0) {
                fail_commit(done, text, err);
            }
        }
    }
    for (const auto& s : staged) {
        if (!s->appended && !s->temp.empty()) {
            Done d;
            const int err = replace_file(*s, d);
            if (err != 0) {
                fail_commit(done, "cannot replace " + s->name, err);
            }
            done.push_back(d);
        }
    }
    for (const Done& d : done) {
        remove_backup(d);
    }
    staged.clear();
    release_report_lock();
}

void discard_reports() {
    for (const auto& s : staged) {
        drop_temporary(*s);
    }
    staged.clear();
    release_report_lock();
}

std::string report_lock_name(const std::string& base) {
    return "." + base.substr(0, 200) + ".lock";
}

bool lock_reports(const std::string& base) {
    if (fit_context() != nullptr) {
        return false;  // a library fit writes no file, so it takes no lock
    }
    release_report_lock();
    set_stop_cleanup(discard_reports);
    const std::string path = report_lock_name(base);
    bool waited = false;
    for (;;) {
        int fd = -1;
        bool created = false;
        bool locked = false;
        {
            // A lock file this run makes is locked and recorded before a signal can come.
            const EndingSignalsBlocked block;
            fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0664);
            created = fd >= 0;
            if (fd < 0 && errno == EEXIST) {
                // O_NONBLOCK: a FIFO of that name must not hold the run up.
                fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            }
            if (created) {
                locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
                reportLock = ReportLock{fd, path, true, false};
                if (locked) {
                    hold_report_lock();
                }
            }
        }
        if (fd < 0) {
            if (errno == ELOOP) {
                stop_bad_input("the lock file " + path + " of the report files of " + base +
                               " is a symbolic link");
            }
            stop_bad_input("the lock file " + path + " of the report files of " + base +
                           " cannot be opened: " + std::strerror(errno));
        }
        struct stat held {};
        const bool looked = ::fstat(fd, &held) == 0;
        if (!created) {
            if (!looked || !S_ISREG(held.st_mode)) {
                ::close(fd);
                stop_bad_input("the lock file " + path + " of the report files of " + base +
                               " is not a regular file");
            }
            reportLock = ReportLock{fd, path, false, false};
        }
        int err = 0;
        if (!locked) {
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                err = errno;
            }
            if (err == EWOULDBLOCK) {
                if (!waited) {
                    std::cerr << "knotwise: another run is writing the report files of " << base
                              << " here; waiting for it to end (lock file " << path << ")"
                              << std::endl;
                }
                waited = true;
                do {
                    err = ::flock(fd, LOCK_EX) == 0 ? 0 : errno;
                } while (err == EINTR);
            }
        }
        if (err != 0) {
            warn("the report files of " + base + " cannot be locked against another run here (" +
                 path + "): " + std::strerror(err));
            // No run can lock the file, so one this run made is its own to remove.
            reportLock.held = true;
            release_report_lock();
            return waited;
        }
        // The run that held the lock may have removed the file on leaving; the lock is then
        // on a file no other run can find, and the name is taken afresh.
        struct stat named {};
        if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino) {
            hold_report_lock();
            return waited;
        }
        release_report_lock();
    }
}

void watch_standard_output() {
    if (standardOutput.buffer != nullptr) {
        return;
    }
    // Descriptors 0, 1 and 2 that are closed get /dev/null, the lowest free descriptor being
    // the one open() returns.
    bool outputMissing = false;
    for (int fd = 0; fd <= 2; fd++) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            outputMissing = outputMissing || fd == 1;
            const int held = ::open("/dev/null", O_RDWR);
            if (held >= 0 && held != fd) {
                ::close(held);
            }
        }
    }
    std::cout.flush();
    // Made in malloc's storage for the reason given in CheckedFdBuf.
    void* storage = std::malloc(sizeof(CheckedFdBuf));
    if (storage == nullptr) {
        stop_out_of_memory("the run needs more memory than the system could give", 0);
    }
    standardOutput.buffer = new (storage) CheckedFdBuf(1, ::isatty(1) != 0);
    if (outputMissing) {
        standardOutput.buffer->fail(EBADF);
    }
    standardOutput.previous = std::cout.rdbuf(standardOutput.buffer);
}

void check_standard_output() {
    if (fit_context() != nullptr) {
        return;  // a library fit's transcript is a text
    }
    std::cout.flush();
    const int err = standardOutput.buffer != nullptr ? standardOutput.buffer->error() : 0;
    if (err != 0) {
        stop_on_file_error("cannot write standard output", err);
    }
    if (!std::cout) {
        stop_on_error_stream("cannot write standard output");
    }
}

void guard_reports_against_signals() {
    // Past the file-size limit a write fails with EFBIG, reported as any other failed write,
    // instead of the signal ending the program in the middle of a file.
    struct sigaction sizeLimit {};
    if (sigaction(SIGXFSZ, nullptr, &sizeLimit) == 0 && sizeLimit.sa_handler == SIG_DFL) {
        signal(SIGXFSZ, SIG_IGN);
    }
    for (const int sig : kEndingSignals) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = remove_slot_files_and_end;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        sigaction(sig, &action, nullptr);
    }
    previousTerminate = std::set_terminate(remove_slot_files_and_terminate);
}

void write_ranges(std::ostream& out,
                  int first,
                  int last,
                  const std::function<void(int begin, int end, std::ostream& text)>& write) {
    // Ranges of 8192 items, 64 of them formatted at a time: about a megabyte of text held.
    constexpr int kItems = 8192;
    constexpr int kRanges = 64;
    std::vector<std::string> texts(kRanges);
    for (long long batch = first; batch <= last;
         batch += static_cast<long long>(kItems) * kRanges) {
        const long long batchEnd =
            std::min<long long>(batch + static_cast<long long>(kItems) * kRanges - 1, last);
        const int ranges = static_cast<int>((batchEnd - batch) / kItems + 1);
        share_ranges(
            0,
            ranges - 1,
            [&](int from, int to) {
                for (int r = from; r <= to; r++) {
                    const long long begin = batch + static_cast<long long>(r) * kItems;
                    const long long end = std::min<long long>(begin + kItems - 1, batchEnd);
                    std::ostringstream text;
                    text.copyfmt(out);
                    text.exceptions(std::ios::goodbit);
                    write(static_cast<int>(begin), static_cast<int>(end), text);
                    texts[static_cast<std::size_t>(r)] = text.str();
                }
            },
            1);
        for (int r = 0; r < ranges; r++) {
            out.write(texts[static_cast<std::size_t>(r)].data(),
                      static_cast<std::streamsize>(texts[static_cast<std::size_t>(r)].size()));
        }
    }
}
