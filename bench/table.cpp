// One module's constant table for the benchmark program, compiled once per
// module: the build step declared it in namespace TARNINFRA_BENCH_NAMESPACE
// (tablegen --namespace), and this exports it as TARNINFRA_BENCH_TABLE.
#include "constants.h"

namespace tarninfra::bench {

extern const ConstantTable& TARNINFRA_BENCH_TABLE;
const ConstantTable& TARNINFRA_BENCH_TABLE = TARNINFRA_BENCH_NAMESPACE::table;

}  // namespace tarninfra::bench
