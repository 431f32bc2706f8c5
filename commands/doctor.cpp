#include "commands/commands.h"

namespace holt {

Status commandDoctor(args_t) { return fail("not implemented yet"); }

}  // namespace holt
