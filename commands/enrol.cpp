#include "commands/commands.h"

namespace holt {

Status commandLogin(args_t) { return fail("not implemented yet"); }
Status commandDevice(args_t) { return fail("not implemented yet"); }

}  // namespace holt
