// The engine's read of a range of stored content.

#include "Direct/DirectRead.h"
#include "Direct/DirectTransport.h"
#include "Engine/Engine.h"
#include "Support/Task.h"

namespace hc {

Bytes Engine::readContent(const std::string& contentId, const HCCrypto::ByteRange& range,
                          std::optional<int64_t>* storedLength) {
    // An engine that was given no transport uses the process-wide one.
    std::shared_ptr<DirectTransport> transport = direct();
    return DirectRead::readContent(*api(), transport ? *transport : *DirectTransport::shared(),
                                   contentId, range, storedLength);
}

void Engine::prepareFetch(const std::string& contentId) {
    std::shared_ptr<DirectTransport> transport = direct();
    DirectTransport& direct = transport ? *transport : *DirectTransport::shared();
    try {
        if (direct.readsAllowed(*api())) direct.contentURL(*api(), contentId);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        // The fetch asks again and handles what it gets.
    }
}

}  // namespace hc
