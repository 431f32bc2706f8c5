#include "commands/commands.h"

namespace holt {

Status commandSSH(args_t) { return fail("not implemented yet"); }

}  // namespace holt
