// The steps of an access request's life that the API and the admin
// commands share: their audit records, and writing down the grants whose
// end has passed.
//
// A grant stops counting at its end on its own (the caller's grants are
// read with the time), so nothing has to run at the deadline. The state
// "ended" and the audit record request.ended (how "deadline") are written
// the first time requests are read after it: by a device listing or
// reading its requests, an admin listing or deciding them, or
// `holt-manager request ls|approve|deny|revoke`.
#pragma once

#include <cstdint>
#include <string_view>

#include "managerd/audit.h"
#include "managerd/store.h"
#include "support/error.h"

namespace holt::managerd {

// The audit record of a request's step (request.created, .approved,
// .denied, .ended, .used) by `actor`, about the request's person; `how`
// says how an ended request ended ("deadline" or "revoked").
auditEvent requestEvent(std::string_view event, const auditActor& actor, const accessRequest& r,
                        std::string_view how = {});

// Store::endPassedGrants with the records request.ended, each logged once
// stored.
Status endPassedGrants(Store& store, int64_t now);

// An admin's step on request `id` by `actor`, with its audit record in the
// same commit (request.approved, request.denied, or request.ended with how
// "revoked"), logged once stored.
Result<requestDecided> takeRequestStep(Store& store, std::string_view id, requestStep step,
                                       const auditActor& actor, int64_t now);

}  // namespace holt::managerd
