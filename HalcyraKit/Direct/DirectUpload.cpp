/*
 * Sends the parts of one upload straight to storage and reports them to the server in batches. put
 * gets a link from target, which waits for a shared background fetch when none is fresh, sends the
 * body and returns the ETag. record queues a report; deliver empties the queue, run by a
 * background task once enough have gathered or by flush, which is needed for a smaller remainder.
 * lock_ guards links, sent parts and queue and is not held across a request; reportLock_ is held
 * for a whole delivery and taken before lock_. Nothing here clears fellBack_: once it is set,
 * target gives no more links.
 */
#include "Direct/DirectUpload.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "API/APIClient.h"
#include "API/APIError.h"
#include "Platform/HTTPSession.h"

namespace hc {

namespace {

// Each retry loop below starts with this wait and doubles it: 500 ms and 1 s for three tries, and
// a further 2 s where four are allowed.
constexpr std::chrono::milliseconds kFirstDelay{500};
constexpr int kLinkRequestTries = 3;
constexpr int kPutTries = 3;
constexpr int kReportTries = 4;
// The most of a part answer's body that is kept (it is never read).
constexpr std::size_t kAnswerBodyLimit = 64 * 1024;

// Runs `body` on the shared pool under a token of its own, so that cancelling
// the caller does not cancel it.
template <class F>
Task<void> spawnDetached(F&& body) {
    StopTokenScope detached{std::stop_token{}};
    return spawn(std::forward<F>(body));
}

}  // namespace

std::shared_ptr<DirectUpload> DirectUpload::make(std::shared_ptr<APIClient> api,
                                                 std::shared_ptr<DirectTransport> direct,
                                                 std::string uploadId, std::vector<int64_t> order) {
    // startFetch and record call shared_from_this, which works only on an object already owned by
    // a shared_ptr.
    return std::make_shared<DirectUpload>(MakeKey{}, std::move(api), std::move(direct),
                                          std::move(uploadId), std::move(order));
}

DirectUpload::DirectUpload(MakeKey, std::shared_ptr<APIClient> api,
                           std::shared_ptr<DirectTransport> direct, std::string uploadId,
                           std::vector<int64_t> order)
    : api_(std::move(api)),
      direct_(std::move(direct)),
      uploadId_(std::move(uploadId)),
      order_(std::move(order)) {
    // A number that occurs twice keeps its later index.
    for (std::size_t i = 0; i < order_.size(); ++i) position_[order_[i]] = i;
}

// ---- state under the lock ---------------------------------------------------------------

bool DirectUpload::isFresh(int64_t n, DirectTransport::TimePoint now) const {
    auto it = urls_.find(n);
    return it != urls_.end() && it->second.validUntil > now;
}

// Picks the parts to ask links for: n itself, plus the next unsent parts from cursor_ on that have
// no fresh link, up to linkBatch in all. With order 1 to 5, part 1 sent, part 2 fresh and n = 4,
// the batch is 3, 4, 5. Needs lock_ held.
std::vector<int64_t> DirectUpload::missing(int64_t n, DirectTransport::TimePoint now) const {
    std::vector<int64_t> batch;
    for (std::size_t i = cursor_; i < order_.size() && batch.size() < linkBatch - 1; ++i) {
        const int64_t p = order_[i];
        if (p != n && !sent_.count(p) && !isFresh(p, now)) batch.push_back(p);
    }
    // n is added whatever its state, and the loop above leaves room for it, so a full batch can't
    // crowd out the part somebody is waiting for.
    batch.push_back(n);
    // A part that isn't in the upload's order ranks behind all the others; the stable sort keeps
    // such parts as they came.
    auto rank = [this](int64_t p) {
        auto it = position_.find(p);
        return it == position_.end() ? order_.size() : it->second;
    };
    std::stable_sort(batch.begin(), batch.end(),
                     [&](int64_t a, int64_t b) { return rank(a) < rank(b); });
    return batch;
}

// cursor_ passes only an unbroken run of sent parts. With order 1, 2, 3, sending 2 first leaves it
// at 0, and sending 1 then moves it to 2. The searches for missing links start there and so skip
// the finished front. Needs lock_ held.
void DirectUpload::markSent(int64_t n) {
    sent_.insert(n);
    while (cursor_ < order_.size() && sent_.count(order_[cursor_])) ++cursor_;
}

// Must be called with lock_ held and no fetch running. The task clears fetching_ under the same
// lock, so it can't do so before the assignment at the end has been made. Holding self keeps the
// upload alive until the task is done.
void DirectUpload::startFetch(std::vector<int64_t> batch) {
    auto state = std::make_shared<Fetch>();
    auto self = shared_from_this();
    state->task = spawnDetached([self, state, batch = std::move(batch)] {
        self->fetch(batch);
        std::lock_guard guard(self->lock_);
        if (self->fetching_ == state) self->fetching_.reset();
    });
    fetching_ = std::move(state);
}

// Keeps links ready ahead of the senders: walks the unsent parts from cursor_ and starts a fetch
// at the first one without a fresh link, unless freshAhead fresh ones come before it. It doesn't
// wait, and needs lock_ held.
void DirectUpload::prefetch(DirectTransport::TimePoint now) {
    if (fellBack_ || fetching_) return;
    int fresh = 0;
    for (std::size_t i = cursor_; i < order_.size(); ++i) {
        const int64_t p = order_[i];
        if (sent_.count(p)) continue;
        if (!isFresh(p, now)) {
            startFetch(missing(p, now));
            return;
        }
        if (++fresh >= freshAhead) return;
    }
}

// ---- falling back -----------------------------------------------------------------------

void DirectUpload::fallBack(const std::string& reason, bool quietly) {
    // The old value is read and replaced under one lock, so several parts failing at once log one
    // line between them. The line is written after the lock is released.
    bool already = false;
    {
        std::lock_guard guard(lock_);
        already = fellBack_;
        fellBack_ = true;
    }
    if (!quietly && !already) {
        direct_->log("Upload " + uploadId_.substr(0, 6) +
                     ": sending the rest through the server (" + reason + ")");
    }
}

void DirectUpload::fallBackQuietly() {
    std::lock_guard guard(lock_);
    fellBack_ = true;
}

bool DirectUpload::fellBack() const {
    std::lock_guard guard(lock_);
    return fellBack_;
}

std::set<int64_t> DirectUpload::sent() const {
    std::lock_guard guard(lock_);
    return sent_;
}

// A batch that deliver has taken out and is still sending is not counted; it counts again if it is
// put back.
std::size_t DirectUpload::unreportedCount() const {
    std::lock_guard guard(lock_);
    return unreported_.size();
}

bool DirectUpload::flushScheduled() const {
    std::lock_guard guard(lock_);
    return flushScheduled_;
}

// ---- links ------------------------------------------------------------------------------

void DirectUpload::fetch(const std::vector<int64_t>& batch) {
    // Asks for the batch's links and leaves the outcome in shared state, either new entries in
    // urls_ or fellBack_ set, instead of throwing API errors. Waiters learn the result by looking
    // again under the lock.
    auto delay = kFirstDelay;
    for (int attempt = 1;; ++attempt) {
        try {
            const auto answer = api_->partURLs(uploadId_, batch);
            // One expiry applies to all links of the answer. A part the answer leaves out just
            // gets no new entry, and target asks again if that part is needed.
            const auto validUntil = direct_->validUntil(answer.expiresAt);
            std::lock_guard guard(lock_);
            for (const auto& link : answer.urls) {
                // A link that is no usable http(s) URL counts as no link.
                if (!DirectTransport::isUsableURL(link.url)) continue;
                urls_[link.n] = Link{link.url, link.size, validUntil};
            }
            return;
        } catch (const APIError& error) {
            if (error.status == 501) {
                // The server has no direct transfers; the transport logs that once.
                direct_->markUnsupported(*api_, std::nullopt);
                fallBackQuietly();
                return;
            }
            // Lasting failures end the direct upload at once; transient ones do so at the third
            // try, after waits of 500 ms and 1 s.
            if (!isTransientFailure(error) || attempt == kLinkRequestTries) {
                fallBack(std::string("no upload links: ") + error.what(), false);
                return;
            }
        } catch (const std::exception& error) {
            if (!isTransientFailure(error) || attempt == kLinkRequestTries) {
                fallBack(std::string("no upload links: ") + error.what(), false);
                return;
            }
        }
        try {
            // A cancelled wait has to end in fallBack too, or the parts waiting for this fetch
            // would find neither a link nor a reason to stop.
            sleepFor(delay);
        } catch (const CancellationError& error) {
            fallBack(std::string("no upload links: ") + error.what(), false);
            return;
        }
        delay *= 2;
    }
}

std::optional<DirectUpload::Target> DirectUpload::target(int64_t n, bool refresh) {
    if (refresh) {
        std::lock_guard guard(lock_);
        // Dropping the link makes the part count as stale below, so a link storage has refused
        // isn't handed out again.
        urls_.erase(n);
    }
    for (int rounds = 0;; ++rounds) {
        std::shared_ptr<Fetch> wait;
        {
            const auto now = direct_->now();
            std::lock_guard guard(lock_);
            if (fellBack_) return std::nullopt;
            // The state is looked at anew on each round, because the fetch waited for may have
            // been started for other parts and brought no link for n.
            if (isFresh(n, now)) {
                const Link& link = urls_.at(n);
                Target found{link.url, link.size};
                // Taking a link also triggers the fetch for later parts, so that their senders
                // seldom have to wait.
                prefetch(now);
                return found;
            }
            if (!fetching_) startFetch(missing(n, now));
            wait = fetching_;
        }
        // Waits for the fetch whoever started it; a cancelled caller waits too
        // and meets its cancellation at the request that follows.
        wait->task.wait();
        if (rounds == maxLinkWaits - 1) {
            fallBack("the server sent no link for part " + std::to_string(n), false);
            return std::nullopt;
        }
    }
}

// ---- parts ------------------------------------------------------------------------------

std::string DirectUpload::put(int64_t n, std::span<const std::uint8_t> body) {
    HTTPBodySource source;
    source.size = body.size();
    // The source only views the caller's bytes, which must therefore last until put returns. A
    // read near the end is shortened: at offset 90 of 100 bytes it gives at most 10.
    source.read = [body](std::uint64_t offset, std::span<std::uint8_t> into) {
        const std::size_t n = std::min<std::size_t>(into.size(), body.size() - offset);
        std::memcpy(into.data(), body.data() + offset, n);
        return n;
    };
    return put(n, source);
}

std::string DirectUpload::put(int64_t n, const HTTPBodySource& body) {
    auto delay = kFirstDelay;
    // Waited retries and the one link refresh draw on the same three tries. After 503, 503 and 403
    // the tries are used up and only this upload falls back; after 403 and 403 direct transfers to
    // the whole server are turned off.
    int attempt = 1;
    bool refreshed = false;   // this call already asked for a fresh link
    bool askRefresh = false;  // the next link is asked with refresh
    for (;;) {
        const auto target = this->target(n, askRefresh);
        askRefresh = false;
        if (!target) throw Failure("direct uploads are off for this upload");
        // The link was issued for a certain size, so a body of another size is not sent at all;
        // the upload goes over to the server instead.
        if (static_cast<int64_t>(body.size) != target->size) {
            fallBack("part " + std::to_string(n) + " is " + std::to_string(body.size) +
                         " bytes, the server expects " + std::to_string(target->size),
                     false);
            throw Failure("size mismatch");
        }

        HTTPRequest request;
        request.url = target->url;
        request.method = "PUT";
        request.timeout = putTimeout;
        request.headers.set("Content-Length", std::to_string(body.size));
        request.headers.set("Content-Type", "application/octet-stream");
        request.bodySource = body;
        // The answer's body is not needed; keep little of it.
        request.maxBodyBytes = kAnswerBodyLimit;

        std::string reason;
        bool retry = false;
        try {
            const auto [response, data] = direct_->session().perform(request);
            const long status = response.status;
            if (status >= 200 && status <= 299) {
                const auto header = response.headers.get("ETag");
                if (header) {
                    std::string tag = DirectTransport::bareETag(*header);
                    if (!tag.empty()) {
                        // The part counts as sent only once there is a tag to return. Up to here
                        // it stays among the parts for which links are fetched.
                        std::lock_guard guard(lock_);
                        markSent(n);
                        return tag;
                    }
                }
                // retry stays false, so a success without a usable tag isn't sent again but ends
                // in the fallback below.
                reason = "storage sent no ETag";
            } else {
                reason = "storage answered " + std::to_string(status);
                if (status == 403) {
                    if (refreshed) {
                        direct_->markUnsupported(*api_, "storage refused fresh upload links");
                        // Quiet because markUnsupported has its own log line for this.
                        fallBackQuietly();
                        throw Failure(reason);
                    }
                    if (attempt < kPutTries) {
                        // Once per call: a fresh link right away, without a wait.
                        ++attempt;
                        refreshed = true;
                        askRefresh = true;
                        continue;
                    }
                } else if (status == 429 || status > 499) {
                    // Too many requests and server errors may pass, so the same link is tried
                    // again after a wait. Other statuses, such as 400, fall back at once.
                    retry = true;
                }
            }
        } catch (const Failure&) {
            throw;
        } catch (const TransportError& error) {
            // Only the transfer's own failures count against storage; what the
            // body source threw passes on.
            if (DirectTransport::isCancellation(error)) throw CancellationError();
            reason = error.what();
            retry = true;
        }

        // The wait is outside the try block, so a cancellation during it reaches the caller as it
        // is and doesn't set fellBack_.
        if (retry && attempt < kPutTries) {
            sleepFor(delay);
            ++attempt;
            delay *= 2;
            continue;
        }
        fallBack(reason, false);
        throw Failure(reason);
    }
}

// ---- reports ----------------------------------------------------------------------------

void DirectUpload::record(UploadPart report) {
    bool start = false;
    {
        std::lock_guard guard(lock_);
        unreported_.push_back(std::move(report));
        // flushScheduled_ is tested and set under the lock, so however many reports arrive above
        // the threshold, one background delivery is pending at a time.
        if (unreported_.size() >= reportThreshold && !flushScheduled_) {
            flushScheduled_ = true;
            start = true;
        }
    }
    if (!start) return;
    auto self = shared_from_this();
    // Detached, so cancelling the sender of the last part doesn't stop the reports of earlier
    // ones; self keeps the upload alive meanwhile.
    spawnDetached([self] {
        {
            AsyncLock::Guard hold(self->reportLock_);
            try {
                self->deliver();
            } catch (const std::exception& error) {
                // The reports stay queued for the next delivery or flush().
                if (!isCancellation(error)) {
                    self->direct_->log("Upload " + self->uploadId_.substr(0, 6) +
                                       ": reports not delivered yet (" + error.what() + ")");
                }
            }
        }
        std::lock_guard guard(self->lock_);
        self->flushScheduled_ = false;
    });
}

void DirectUpload::flush() {
    // Waits for a delivery already running. Without this, flush could find the queue empty and
    // return while the other delivery still held a batch that might fail.
    AsyncLock::Guard hold(reportLock_);
    deliver();
}

// Sends the queue from the front, batch by batch, until it is empty, including reports added
// meanwhile. The caller must hold reportLock_: with two deliveries at once, batches put back could
// end up out of order.
void DirectUpload::deliver() {
    for (;;) {
        std::vector<UploadPart> batch;
        {
            std::lock_guard guard(lock_);
            const std::size_t take = std::min(reportBatch, unreported_.size());
            if (take == 0) return;
            batch.assign(std::make_move_iterator(unreported_.begin()),
                         std::make_move_iterator(unreported_.begin() + take));
            unreported_.erase(unreported_.begin(), unreported_.begin() + take);
        }
        // Returns the batch to the front, ahead of reports that arrived during the request, so the
        // order is kept and nothing is lost when deliver throws.
        auto putBack = [&] {
            std::lock_guard guard(lock_);
            unreported_.insert(unreported_.begin(), batch.begin(), batch.end());
        };
        auto delay = kFirstDelay;
        for (int attempt = 1;; ++attempt) {
            try {
                api_->recordParts(uploadId_, batch);
                break;
            } catch (const std::exception& error) {
                // The fourth failure, after waits of 500 ms, 1 s and 2 s, or the first lasting one
                // goes to the caller. Batches delivered before it stay delivered.
                if (!isTransientFailure(error) || attempt == kReportTries) {
                    putBack();
                    throw;
                }
            }
            try {
                // A cancellation during the wait must also put the batch back, since by now it
                // exists only in this local vector.
                sleepFor(delay);
            } catch (...) {
                putBack();
                throw;
            }
            delay *= 2;
        }
    }
}

}  // namespace hc
