#include "commands/commands.h"

namespace holt {

Status commandList(args_t) { return fail("not implemented yet"); }
Status commandFind(args_t) { return fail("not implemented yet"); }
Status commandInfo(args_t) { return fail("not implemented yet"); }
Status commandRemove(args_t) { return fail("not implemented yet"); }
Status commandSync(args_t) { return fail("not implemented yet"); }
Status commandExport(args_t) { return fail("not implemented yet"); }

}  // namespace holt
