// The outermost steps of every request (panic recovery, request log, CORS) and the
// framework's error handler.
#include "http/steps.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/instant.h"

namespace http {

namespace {

using boost::asio::awaitable;

// Builds the coroutine steps that wrap the rest of the chain: each runs code around c.next(),
// which runs the steps after it. The log step measures the time around next(), turns a pending
// error into a response, formats one line in a per-thread string and hands it to Output. Output's
// thread shares a pending buffer with the requests under a spin lock and does the writing itself.
// The recovery step and the log step both answer errors through handleError, while the CORS step
// answers OPTIONS without calling next().
constexpr std::string_view kReset = "\x1b[0m";

// Statuses outside 200 to 499 fall through to the last colour, so 101 and 500 look the same.
std::string_view statusColor(int status) {
    if (status >= 200 && status <= 299) return "\x1b[92m";
    if (status >= 300 && status <= 399) return "\x1b[94m";
    if (status >= 400 && status <= 499) return "\x1b[93m";
    return "\x1b[91m";
}

// The comparison is exact, so "get" or an unlisted method yields the reset code and is printed
// uncoloured.
std::string_view methodColor(std::string_view method) {
    if (method == "GET") return "\x1b[96m";
    if (method == "POST") return "\x1b[92m";
    if (method == "PUT") return "\x1b[93m";
    if (method == "DELETE") return "\x1b[91m";
    if (method == "PATCH") return "\x1b[97m";
    if (method == "HEAD") return "\x1b[95m";
    if (method == "OPTIONS") return "\x1b[94m";
    return kReset;
}

// Right-aligns by columns, not bytes: "12µs" has five bytes but four columns, so a width of 13
// puts nine blanks before it. Text at or over the width is appended uncut.
void appendPadded(std::string& out, std::string_view text, size_t width) {
    // "µ" takes two bytes but one column.
    size_t columns = text.size();
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '\xc2' && text[i + 1] == '\xb5') --columns;
    }
    if (columns < width) out.append(width - columns, ' ');
    out += text;
}

void appendRequestLogLine(std::string& out, std::string_view clock, int status,
                          std::string_view method, std::string_view path, int64_t latencyNanos,
                          bool colors) {
    // A status still at 0 is logged, and coloured, as 200.
    if (status == 0) status = 200;
    out += clock;
    out += ' ';
    if (colors) out += statusColor(status);
    char digits[16];
    int n = std::snprintf(digits, sizeof digits, "%3d", status);
    out.append(digits, n > 0 ? static_cast<size_t>(n) : 0);
    if (colors) out += kReset;
    out += ' ';
    if (colors) out += methodColor(method);
    out += method;
    if (colors) out += kReset;
    out += ' ';
    out += path;
    out += ' ';
    appendPadded(out, base::formatDuration(latencyNanos), 13);
}

// write(2) may take only part of the data, so the loop advances by what was taken until nothing is
// left. On false, errno still holds the reason, which writeLines reads at once.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        // A signal that interrupts the call before any byte was written is no failure; the same
        // range is tried again.
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Lines of all request-log steps never interleave.
std::mutex& outputLock() {
    // A function-local static gives every Output in the process the same mutex, and its first use
    // is thread-safe.
    static std::mutex lock;
    return lock;
}

// The lock covers the whole batch, including the partial writes inside writeAll. If the write
// fails, the reason goes to the same descriptor first and to stderr only if that fails too.
void writeLines(int fd, const std::string& lines) {
    std::lock_guard<std::mutex> guard(outputLock());
    if (writeAll(fd, lines.data(), lines.size())) return;
    std::string failure = std::strerror(errno);
    failure += '\n';
    if (writeAll(fd, failure.data(), failure.size())) return;
    std::fprintf(stderr, "Failed to write to log, %s\n", std::strerror(errno));
}

// Guards the pending lines: held for a copy of one line or a buffer swap, far shorter than
// the sleep and wake-up a contended mutex costs.
class SpinLock {
  public:
    void lock() {
        // The first 65 failed tries spin; after that each failure yields the processor, so a
        // holder that was descheduled can run and release the flag.
        for (int spins = 0; flag_.test_and_set(std::memory_order_acquire); ++spins) {
            if (spins > 64) std::this_thread::yield();
        }
    }
    // The release pairs with the acquire in lock(), so the next holder sees all changes made to
    // the pending lines.
    void unlock() { flag_.clear(std::memory_order_release); }

  private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

// The request log's own thread. Requests only append their line to a buffer; the thread
// writes whole batches of lines (one write(2) every couple of milliseconds under load, so
// reactors never wait on the output or on each other) and replaces the cached "HH:MM:SS"
// text every 500 ms. While it is busy it looks for new lines on its own; only the first line
// after a quiet spell wakes it, so the request path makes no system call.
class Output {
  public:
    explicit Output(int fd) : fd_(fd) {
        // The clock text is filled in before the constructor returns, so the first request never
        // reads the eight zero bytes that clock_ starts with.
        refreshClock();
        thread_ = std::thread([this] { run(); });
    }
    ~Output() {
        {
            // stop_ changes under sleepMutex_, so the thread cannot test it, miss the change and
            // then go to sleep. The join then waits until run() has drained the pending lines.
            std::lock_guard<std::mutex> guard(sleepMutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // The returned view points into the caller's buffer and is valid only as long as that buffer
    // is.
    std::string_view clock(char (&buffer)[8]) const {
        uint64_t packed = clock_.load(std::memory_order_relaxed);
        std::memcpy(buffer, &packed, sizeof buffer);
        return std::string_view(buffer, sizeof buffer);
    }

    void append(std::string_view line) {
        for (;;) {
            std::lock_guard<SpinLock> guard(pendingLock_);
            // A stalled output holds requests back, as a blocking write would, instead of
            // buffering without bound.
            if (pending_.size() < kMaxPending) {
                pending_ += line;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // The line is already in pending_ when the flag is read. Whichever of append and the
        // second takePending in run() takes pendingLock_ later sees what the other did, so a line
        // cannot be left behind a sleeping thread. Several requests may see the flag set; the
        // extra notifications do no harm.
        if (writerIdle_.load()) {
            {
                std::lock_guard<std::mutex> guard(sleepMutex_);
                writerIdle_.store(false);
            }
            wake_.notify_one();
        }
    }

  private:
    static constexpr size_t kMaxPending = 1 << 20;
    static constexpr auto kClockInterval = std::chrono::milliseconds(500);
    static constexpr auto kBatchInterval = std::chrono::milliseconds(2);

    void refreshClock() {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char text[8];
        // Leading zeros keep the text at exactly eight characters: 9, 5 and 7 give "09:05:07".
        auto twoDigits = [](char* out, int value) {
            out[0] = static_cast<char>('0' + value / 10 % 10);
            out[1] = static_cast<char>('0' + value % 10);
        };
        twoDigits(text, local.tm_hour);
        text[2] = ':';
        twoDigits(text + 3, local.tm_min);
        text[5] = ':';
        twoDigits(text + 6, local.tm_sec);
        // All eight characters travel in one atomic word, so a reader gets the old time or the new
        // one, never a mix. There is no room for a terminating NUL.
        uint64_t packed;
        std::memcpy(&packed, text, sizeof packed);
        clock_.store(packed, std::memory_order_relaxed);
    }

    // The batch must come in empty, because its content is swapped into pending_ and would be
    // written again. Swapping exchanges only the buffers, so the spin lock is held briefly however
    // many lines wait.
    bool takePending(std::string& batch) {
        std::lock_guard<SpinLock> guard(pendingLock_);
        batch.swap(pending_);
        return !batch.empty();
    }

    // Holds sleepMutex_ except while writing or waiting. Each round refreshes the clock if due,
    // then writes what is pending, and only with nothing pending does it stop or sleep.
    void run() {
        std::string batch;
        auto nextTick = std::chrono::steady_clock::now() + kClockInterval;
        std::unique_lock<std::mutex> lock(sleepMutex_);
        for (;;) {
            auto now = std::chrono::steady_clock::now();
            if (now >= nextTick) {
                refreshClock();
                nextTick = now + kClockInterval;
            }
            if (takePending(batch)) {
                // Writing can block for long, so it happens without sleepMutex_; append and the
                // destructor can take it meanwhile.
                lock.unlock();
                writeLines(fd_, batch);
                batch.clear();
                lock.lock();
                // The pause lets lines gather into one batch. Its predicate looks at stop_ alone,
                // so new lines do not cut it short, but shutdown does.
                if (!stop_) wake_.wait_for(lock, kBatchInterval, [this] { return stop_; });
                continue;
            }
            // Tested only after takePending found nothing, so lines appended before the stop are
            // written first.
            if (stop_) return;
            // Quiet: sleep until a line arrives (append clears the flag under sleepMutex_,
            // which this thread holds from setting it until the wait releases it) or the
            // clock is due.
            writerIdle_.store(true);
            // A line may have arrived between the first look and setting the flag, when append saw
            // no reason to wake the thread. This second look catches it.
            if (takePending(batch)) {
                writerIdle_.store(false);
                lock.unlock();
                writeLines(fd_, batch);
                batch.clear();
                lock.lock();
                continue;
            }
            wake_.wait_until(lock, nextTick, [this] { return stop_ || !writerIdle_.load(); });
            // After a timeout or a stop the flag is still set; clearing it spares requests the
            // wake-up while the thread is awake.
            writerIdle_.store(false);
        }
    }

    const int fd_;
    std::atomic<uint64_t> clock_{0};
    SpinLock pendingLock_;
    std::string pending_;
    std::atomic<bool> writerIdle_{false};
    std::mutex sleepMutex_;
    std::condition_variable wake_;
    // Guarded by sleepMutex_.
    bool stop_ = false;
    // Started in the constructor's body, when all the members that run() uses exist.
    std::thread thread_;
};

class RequestLog {
  public:
    explicit RequestLog(RequestLogOptions options) : options_(options), output_(options.fd) {}

    // An exception that leaves next() also leaves this coroutine, and no line is logged for it.
    awaitable<void> run(Context& c) {
        auto start = std::chrono::steady_clock::now();
        co_await c.next();
        // The framework gives its own answer, which is not logged (as for requests it refuses
        // before the chain starts).
        if (c.abandoned()) co_return;
        if (auto& error = c.pendingError()) {
            // The error is taken out of the context before it is handled, so it no longer counts
            // as pending afterwards. Handling it before the line is built makes the logged status
            // the one handleError set.
            Error e = std::move(*error);
            error.reset();
            handleError(c, e);
        }
        auto latency = std::chrono::steady_clock::now() - start;
        // Reused by all requests on this thread to save allocations. That holds only while there
        // is no co_await between the clear and the append, since another request could otherwise
        // overwrite the text.
        thread_local std::string line;
        line.clear();
        char clock[8];
        appendRequestLogLine(line, output_.clock(clock), c.status(), c.method(), c.path(),
                             std::chrono::duration_cast<std::chrono::nanoseconds>(latency).count(),
                             options_.colors);
        line += '\n';
        output_.append(line);
    }

  private:
    RequestLogOptions options_;
    Output output_;
};

// An Error keeps its own status and text, so its handler stands before the general ones; anything
// else becomes a 500.
awaitable<void> recover(Context& c) {
    try {
        co_await c.next();
    } catch (const Error& e) {
        handleError(c, e);
    } catch (const std::exception& e) {
        handleError(c, {500, e.what()});
    } catch (...) {
        handleError(c, {500, "unknown error"});
    }
}

// Matches whole items, case-sensitively, after trimming blanks: "Accept, Origin" holds "Origin",
// but "X-Origin" does not.
bool hasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (item == token) return true;
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return false;
}

awaitable<void> cors(Context& c) {
    if (c.method() != "OPTIONS") {
        // Names already in Vary are kept: "Accept" becomes "Accept, Origin", and a list that has
        // Origin stays as it is.
        std::string_view vary = c.responseHeader("Vary");
        if (vary.empty())
            c.setHeader("Vary", "Origin");
        else if (!hasToken(vary, "Origin"))
            c.setHeader("Vary", std::string(vary) + ", Origin");
        // Set before next(), so the header is already there when a later step fails and
        // handleError writes the answer.
        c.setHeader("Access-Control-Allow-Origin", "*");
        co_await c.next();
        co_return;
    }
    c.setHeader("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
    c.setHeader("Access-Control-Allow-Origin", "*");
    c.setHeader("Access-Control-Allow-Methods", "GET,POST,HEAD,PUT,DELETE,PATCH");
    c.setHeader("Access-Control-Allow-Headers", "Origin,Content-Type,Accept,Authorization");
    c.setStatus(204);
    c.setBody({});
}

}  // namespace

void handleError(Context& c, const Error& e) { c.text(e.status, e.text); }

Step recoverStep() {
    return headStep([](Context& c) { return recover(c); });
}

RequestLogOptions RequestLogOptions::forStandardOutput(std::string_view term,
                                                       std::string_view noColor) {
    // Only the exact value "1" counts as NO_COLOR here. The terminal test looks at standard
    // output, which matches the default fd left in the returned options.
    bool off = term == "dumb" || noColor == "1" || !::isatty(STDOUT_FILENO);
    return RequestLogOptions{!off};
}

Step requestLogStep(RequestLogOptions options) {
    // Copies of the step share one RequestLog and thus one thread and one buffer; the last copy to
    // go joins the thread. The coroutine holds only a plain pointer to the log, so the step must
    // outlive the requests it runs.
    auto log = std::make_shared<RequestLog>(options);
    return headStep([log](Context& c) { return log->run(c); });
}

std::string formatRequestLogLine(std::string_view clock, int status, std::string_view method,
                                 std::string_view path, int64_t latencyNanos, bool colors) {
    std::string line;
    appendRequestLogLine(line, clock, status, method, path, latencyNanos, colors);
    return line;
}

Step corsStep() {
    return headStep([](Context& c) { return cors(c); });
}

}  // namespace http
