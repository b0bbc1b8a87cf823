// The engine's read of a range of stored content.

#include "Direct/DirectRead.h"
#include "Direct/DirectTransport.h"
#include "Engine/Engine.h"

namespace hc {

Bytes Engine::readContent(const std::string& contentId, const HCCrypto::ByteRange& range,
                          std::optional<int64_t>* storedLength) {
    // An engine that was given no transport uses the process-wide one.
    std::shared_ptr<DirectTransport> transport = direct();
    return DirectRead::readContent(*api(), transport ? *transport : *DirectTransport::shared(),
                                   contentId, range, storedLength);
}

}  // namespace hc
