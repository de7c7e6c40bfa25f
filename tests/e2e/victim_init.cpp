// C++ static initialisation of the test program: with
// VICTIM_DAMAGE_BEFORE_MAIN=static-initialiser, the damage is found here.

extern "C" void victim_damage_before_main(const char *stage);

namespace {

[[maybe_unused]] const bool initialised =
    (victim_damage_before_main("static-initialiser"), true);

} // namespace
