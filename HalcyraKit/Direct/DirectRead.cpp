/*
 * Tries a ranged read at storage and hands it to the server when that yields nothing. readContent
 * asks the transport whether direct reads are on; readDirect then takes a signed URL from the
 * transport's cache, performs the GET and checks status and length. No state is kept here: what a
 * failure teaches goes into DirectTransport, where later reads find it.
 */
#include "Direct/DirectRead.h"

#include "API/APIClient.h"
#include "API/APIError.h"
#include "Platform/HTTPSession.h"
#include "Support/Task.h"

namespace hc::DirectRead {

Bytes readContent(APIClient& api, DirectTransport& direct, const std::string& contentId,
                  const HCCrypto::ByteRange& range, std::optional<int64_t>* storedLength) {
    if (direct.readsAllowed(api)) {
        if (auto bytes = readDirect(api, direct, contentId, range, storedLength))
            return std::move(*bytes);
    }
    return api.content(contentId, range, storedLength);
}

std::optional<Bytes> readDirect(APIClient& api, DirectTransport& direct,
                                const std::string& contentId, const HCCrypto::ByteRange& range,
                                std::optional<int64_t>* storedLength) {
    // A range the server would refuse goes there to be refused.
    if (range.lo < 0 || range.hi < range.lo) return std::nullopt;
    const auto expected = static_cast<std::size_t>(range.hi - range.lo + 1);

    bool refreshed = false;
    for (;;) {
        std::optional<std::string> url;
        try {
            url = direct.contentURL(api, contentId);
        } catch (const APIError& error) {
            if (error.status == 501) direct.markUnsupported(api, std::nullopt);
            return std::nullopt;
        } catch (const std::exception& error) {
            if (DirectTransport::isCancellation(error)) throw CancellationError();
            return std::nullopt;
        }
        if (!url) return std::nullopt;
        // contentURL waits on even when the caller is cancelled, so the cancellation is met here,
        // before a request goes to storage.
        checkCancellation();

        HTTPRequest request;
        request.url = *url;
        request.method = "GET";
        request.timeout = requestTimeout;
        request.headers.set("Range",
                            "bytes=" + std::to_string(range.lo) + "-" + std::to_string(range.hi));
        // Never more than asked: a longer answer is cut off as soon as it runs over.
        request.maxBodyBytes = expected;

        HTTPResponse response;
        Bytes body;
        try {
            std::tie(response, body) = direct.session().perform(request);
        } catch (const std::exception& error) {
            if (DirectTransport::isCancellation(error)) throw CancellationError();
            direct.pauseReads(api, error.what());
            return std::nullopt;
        }

        const long status = response.status;
        if (status == 403) {
            // Naming the refused URL spares a newer one that another reader may have stored
            // meanwhile; the next pass then uses that one or fetches afresh.
            direct.forgetContentURL(api, contentId, *url);
            if (refreshed) {
                direct.markUnsupported(api, "storage refused a fresh download link");
                return std::nullopt;
            }
            refreshed = true;
            continue;
        }
        if (status == 404) {
            direct.forgetContentURL(api, contentId, *url);
            return std::nullopt;
        }
        if (response.truncated || body.size() != expected) return std::nullopt;
        // A 200 means the Range header was ignored and the body starts at byte 0. For bytes 0-99
        // it passes only if the whole object is 100 bytes long, because any other length was
        // turned away above.
        if (status == 206 || (status == 200 && range.lo == 0)) {
            if (storedLength) *storedLength = contentRangeTotal(response.headers);
            return body;
        }
        return std::nullopt;
    }
}

}  // namespace hc::DirectRead
