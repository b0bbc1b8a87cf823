#pragma once

// Ranged reads of sealed content: straight from storage through a signed URL
// when the transport allows, otherwise (or when the direct attempt gives
// nothing) through the server. Every ranged read of content goes through
// readContent; the engine forwards its own read to it.
//
// A direct read never fails a read the server could serve: every failure but
// a cancellation of the calling task ends with the server path.
//  - 501 from the URL endpoint, or a signed URL refused twice (403 after a
//    fresh one): direct transfers to that server stop for an hour, uploads too.
//  - storage that can't be reached: direct reads pause for 300 s.
//  - 403: one retry with a fresh URL; 404: the cached URL is forgotten.
//  - an answer of any other status or of another length than asked: the
//    server path; an over-long answer is cut off as soon as it runs over.

#include <chrono>
#include <optional>
#include <string>

#include "Crypto/HCCrypto.h"
#include "Direct/DirectTransport.h"
#include "Support/Base64URL.h"

namespace hc {

class APIClient;

namespace DirectRead {

// Idle time-out of a ranged GET at storage.
inline constexpr std::chrono::seconds requestTimeout{30};

// The bytes of the closed range of the content's sealed bytes. Throws
// CancellationError when the calling task is cancelled, and the server path's
// errors unchanged. `storedLength`, when given, receives the whole object's
// length as the answer states it, or nothing.
Bytes readContent(APIClient& api, DirectTransport& direct, const std::string& contentId,
                  const HCCrypto::ByteRange& range, std::optional<int64_t>* storedLength = nullptr);

// One attempt at storage: the bytes, or nothing when the read is to go through
// the server. Throws only CancellationError.
std::optional<Bytes> readDirect(APIClient& api, DirectTransport& direct,
                                const std::string& contentId, const HCCrypto::ByteRange& range,
                                std::optional<int64_t>* storedLength = nullptr);

}  // namespace DirectRead

}  // namespace hc
