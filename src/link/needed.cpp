// The one member of libtavrin-ssp-needed.a: no code and no data, only an
// undefined reference to the legacy entry point, which the C library does
// not define, and the symbol the linker script installed as
// libtavrin-ssp.so names to take this member ahead of the shared library.
// So the library is needed under --as-needed, also when link-time
// optimisation makes the calls to the handler only after the linker has
// chosen what is needed.
__asm__(".globl __stack_smash_handler\n\t"
        ".globl __tavrin_ssp_needed\n\t"
        ".hidden __tavrin_ssp_needed\n\t"
        ".set __tavrin_ssp_needed, 0");
