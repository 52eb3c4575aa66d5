// One module's constant table, built by the build step for the benchmarks and
// exported under the name TARNINFRA_BENCH_TABLE (compiled once per module).
#include "constants.h"

namespace tarninfra::bench {

extern const ConstantTable& TARNINFRA_BENCH_TABLE;
const ConstantTable& TARNINFRA_BENCH_TABLE = generated::table;

}  // namespace tarninfra::bench
