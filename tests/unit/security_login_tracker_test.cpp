// The login lock-out rules, driven with explicit clock readings.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "security/login_tracker.h"

namespace {

// Nanoseconds, the unit that after() and plusNanos() take.
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMinute = 60 * kSecond;
// Serves as two lengths at once: the longest gap between two failures of one run, and how long a
// lock lasts.
constexpr int64_t kWindow = 15 * kMinute;

// A fixed start, so that every reading below is an exact offset and no result depends on the real
// clock.
const base::Instant t0 = base::Instant::fromUnixSeconds(1'700'000'000);
base::Instant after(int64_t nanos) { return t0.plusNanos(nanos); }

using Failure = std::pair<bool, int>;
using Lock = std::pair<bool, int64_t>;

// Failure pairs "locked" with the attempts left, Lock pairs "locked" with the nanoseconds left.
TEST(LoginTracker, FiveQuickFailuresLockForFifteenMinutesFromTheFifth) {
    security::LoginAttemptTracker tr;
    const std::string id = "ana@example.com";
    EXPECT_EQ(tr.RecordFailureAt(id, after(0)), Failure(false, 4));
    EXPECT_EQ(tr.RecordFailureAt(id, after(1 * kSecond)), Failure(false, 3));
    EXPECT_EQ(tr.RecordFailureAt(id, after(2 * kSecond)), Failure(false, 2));
    // Asking in the middle of a run must not disturb it: the failure on the next line still goes
    // from 2 left to 1.
    EXPECT_EQ(tr.IsLockedAt(id, after(3 * kSecond)), Lock(false, 0));
    EXPECT_EQ(tr.RecordFailureAt(id, after(3 * kSecond)), Failure(false, 1));
    const base::Instant fifth = after(10 * kSecond);
    EXPECT_EQ(tr.RecordFailureAt(id, fifth), Failure(true, 0));

    EXPECT_EQ(tr.IsLockedAt(id, fifth.plusNanos(1)), Lock(true, kWindow - 1));
    // 899.25 of the lock's 900 seconds have passed, which leaves 0.75 s.
    EXPECT_EQ(tr.IsLockedAt(id, fifth.plusNanos(14 * kMinute + 59 * kSecond + 250'000'000)),
              Lock(true, 750'000'000));
    EXPECT_EQ(tr.IsLockedAt(id, fifth.plusNanos(kWindow - 1)), Lock(true, 1));
    // The end is exclusive: a full window after the fifth failure the address is open again.
    EXPECT_EQ(tr.IsLockedAt(id, fifth.plusNanos(kWindow)), Lock(false, 0));
    // Others are not affected.
    EXPECT_EQ(tr.IsLockedAt("bob@example.com", fifth.plusNanos(1)), Lock(false, 0));

    // The first failure after the lock has ended starts a new run.
    EXPECT_EQ(tr.RecordFailureAt(id, fifth.plusNanos(kWindow + 1)), Failure(false, 4));
    EXPECT_EQ(tr.IsLockedAt(id, fifth.plusNanos(kWindow + 2)), Lock(false, 0));
}

TEST(LoginTracker, WindowIsMeasuredFromThePreviousFailureAndIncludesItsEdge) {
    security::LoginAttemptTracker tr;
    const std::string id = "x@y.zz";
    EXPECT_EQ(tr.RecordFailureAt(id, after(0)), Failure(false, 4));
    // Exactly one window later still counts...
    EXPECT_EQ(tr.RecordFailureAt(id, after(kWindow)), Failure(false, 3));
    // Two windows after the first failure but only one after the second, so the run goes on.
    EXPECT_EQ(tr.RecordFailureAt(id, after(2 * kWindow)), Failure(false, 2));
    // ...one nanosecond more does not.
    EXPECT_EQ(tr.RecordFailureAt(id, after(3 * kWindow + 1)), Failure(false, 4));
    // Failures always more than a window apart never lock.
    for (int i = 1; i <= 6; ++i) {
        EXPECT_EQ(tr.RecordFailureAt(id, after(3 * kWindow + 1 + i * (kWindow + 1))),
                  Failure(false, 4));
    }
}

TEST(LoginTracker, SuccessStartsANewRun) {
    security::LoginAttemptTracker tr;
    const std::string id = "ana@example.com";
    // One failure short of a lock. If the success kept the count, the failure at 5 s would lock.
    for (int i = 0; i < 4; ++i) tr.RecordFailureAt(id, after(i * kSecond));
    tr.RecordSuccess(id);
    EXPECT_EQ(tr.RecordFailureAt(id, after(5 * kSecond)), Failure(false, 4));
    // A success during a lock lifts it (the login handler never lets one through, though).
    for (int i = 0; i < 4; ++i) tr.RecordFailureAt(id, after((6 + i) * kSecond));
    // The failure at 5 s and the four at 6 to 9 s make five, so the lock dates from 9 s.
    EXPECT_TRUE(tr.IsLockedAt(id, after(11 * kSecond)).first);
    tr.RecordSuccess(id);
    EXPECT_EQ(tr.IsLockedAt(id, after(11 * kSecond)), Lock(false, 0));
    tr.RecordSuccess("never-seen");
}

TEST(LoginTracker, FailuresPastTheThresholdRenewTheLock) {
    security::LoginAttemptTracker tr;
    const std::string id = "ana@example.com";
    for (int i = 0; i < 5; ++i) tr.RecordFailureAt(id, after(i * kSecond));
    // The fifth failure came at 4 s, so its lock would end at 904 s. This one moves the end to 960
    // s, and the check below, at 959 s, finds one second left.
    EXPECT_EQ(tr.RecordFailureAt(id, after(kMinute)), Failure(true, 0));
    EXPECT_EQ(tr.IsLockedAt(id, after(kMinute + kWindow - kSecond)), Lock(true, kSecond));
}

TEST(LoginTracker, DropsOnlyEntriesNoAnswerDependsOn) {
    security::LoginAttemptTracker tr;
    for (int i = 0; i < 1000; ++i) tr.RecordFailureAt("spray" + std::to_string(i), after(0));
    // Four failures that end exactly one window before the sweep below: still one run.
    for (int i = 0; i < 4; ++i) tr.RecordFailureAt("edge", after(kMinute + i * kSecond));
    // A lock in force.
    for (int i = 0; i < 5; ++i) tr.RecordFailureAt("locked", after(10 * kMinute + i * kSecond));
    EXPECT_EQ(tr.size(), 1002u);

    // 963 s after t0: the spray entries are 963 s old and past the window, "edge" is exactly 900 s
    // old, and "locked" stays locked until 1504 s.
    const base::Instant sweep = after(kMinute + 3 * kSecond + kWindow);
    // Recording a failure is what sweeps out the stale entries. "edge", "locked" and "trigger"
    // itself remain.
    tr.RecordFailureAt("trigger", sweep);
    EXPECT_EQ(tr.size(), 3u);
    // Its fifth failure, which locks only if the sweep kept the four before it.
    EXPECT_EQ(tr.RecordFailureAt("edge", sweep), Failure(true, 0));
    EXPECT_TRUE(tr.IsLockedAt("locked", sweep).first);
    EXPECT_EQ(tr.RecordFailureAt("spray7", sweep), Failure(false, 4));
}

}  // namespace
