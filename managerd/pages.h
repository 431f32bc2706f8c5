// The manager's HTML pages: the frame every page shares and the pages of a
// pairing's approval.
#pragma once

#include <string>

#include "managerd/access.h"
#include "managerd/service.h"
#include "managerd/store.h"

namespace holt::managerd {

// A page with the manager's style and the headers that keep it from being
// framed, sniffed or given scripts.
httpResponse htmlPage(int status, const std::string& title, const std::string& content);

// The page for a pairing id that names none.
httpResponse pairNotFound();

// The approval page of a pairing: its details, and the form while it waits,
// which says what a new person reaches under `withoutRules` (the setting
// default-access).
httpResponse approvalPage(const pairing& p, defaultAccess withoutRules);

// What a new person without rules reaches, for the approval page and
// `holt-manager approve`: "reaches every server (default-access all)" or
// "reaches no server until an admin adds access rules (default-access none)".
std::string newPersonReach(defaultAccess withoutRules);

}  // namespace holt::managerd
