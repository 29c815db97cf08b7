#include "tactic_engine.h"

NB_MODULE(_tactic_engine, m) {
    kx::tactic::init_module_body(m);
    kx::tactic::register_engine(m);
    kx::tactic::register_charts(m);
}
