#include "commands/commands.h"

namespace holt {

Status commandAdd(args_t) { return fail("not implemented yet"); }

}  // namespace holt
