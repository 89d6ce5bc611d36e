// orv serve: not ready in this build.
#include "tool.h"
namespace orv {
const char kServeHelp[] = "usage: orv serve [--sensors N] [--model M]\n";
int RunServe(Args& args, const StateLocation&) { return Failure(args.Command(), "not built yet"); }
}  // namespace orv
