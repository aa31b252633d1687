// The stubs of openssl.h. Each is a few instructions: load the function's
// address from its slot and jump there, so arguments, return values and
// variadic calls pass untouched. An empty slot goes through
// kestrel_openssl_slow, which saves the argument registers, calls
// kestrel_openssl_resolve (Load()), restores them and jumps.
//
// Written here rather than taken from a library: Debian has no package that
// delays loading a shared library, and the stubs are thirty lines per
// architecture.
#include "lazyssl/lazyssl.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <mutex>
#include <string_view>
#include <cstdint>

// The slots, one per function, filled by Load(). Hidden: nothing outside
// the program refers to them.
extern "C" {
#define KESTREL_OPENSSL(name) [[gnu::visibility("hidden"), gnu::used]] void* kestrel_openssl_##name = nullptr;
#include "lazyssl/symbols.def"
#undef KESTREL_OPENSSL
}

#if defined(__x86_64__)

#define KESTREL_OPENSSL(name)                                  \
  asm(".pushsection .text\n"                                   \
      ".globl " #name "\n"                                     \
      ".type " #name ", @function\n" #name ":\n"               \
      "  movq kestrel_openssl_" #name "(%rip), %r11\n"         \
      "  testq %r11, %r11\n"                                   \
      "  jz 1f\n"                                              \
      "  jmpq *%r11\n"                                         \
      "1:\n"                                                   \
      "  leaq kestrel_openssl_" #name "(%rip), %r11\n"         \
      "  jmp kestrel_openssl_slow\n"                           \
      ".size " #name ", .-" #name "\n"                         \
      ".popsection\n");
#include "lazyssl/symbols.def"
#undef KESTREL_OPENSSL

// %r11 holds the slot. The integer and vector argument registers and %rax
// (the vector count of a variadic call) survive the call to the resolver.
asm(R"(
  .pushsection .text
  .type kestrel_openssl_slow, @function
kestrel_openssl_slow:
  pushq %rbp
  movq %rsp, %rbp
  pushq %rdi
  pushq %rsi
  pushq %rdx
  pushq %rcx
  pushq %r8
  pushq %r9
  pushq %rax
  pushq %r11
  subq $128, %rsp
  movdqu %xmm0, 0(%rsp)
  movdqu %xmm1, 16(%rsp)
  movdqu %xmm2, 32(%rsp)
  movdqu %xmm3, 48(%rsp)
  movdqu %xmm4, 64(%rsp)
  movdqu %xmm5, 80(%rsp)
  movdqu %xmm6, 96(%rsp)
  movdqu %xmm7, 112(%rsp)
  call kestrel_openssl_resolve@PLT
  movdqu 0(%rsp), %xmm0
  movdqu 16(%rsp), %xmm1
  movdqu 32(%rsp), %xmm2
  movdqu 48(%rsp), %xmm3
  movdqu 64(%rsp), %xmm4
  movdqu 80(%rsp), %xmm5
  movdqu 96(%rsp), %xmm6
  movdqu 112(%rsp), %xmm7
  addq $128, %rsp
  popq %r11
  popq %rax
  popq %r9
  popq %r8
  popq %rcx
  popq %rdx
  popq %rsi
  popq %rdi
  popq %rbp
  jmpq *(%r11)
  .size kestrel_openssl_slow, .-kestrel_openssl_slow
  .popsection
)");

#elif defined(__aarch64__)

#define KESTREL_OPENSSL(name)                                  \
  asm(".pushsection .text\n"                                   \
      ".globl " #name "\n"                                     \
      ".type " #name ", %function\n"                           \
      ".p2align 2\n" #name ":\n"                               \
      "  adrp x16, kestrel_openssl_" #name "\n"                \
      "  ldr x16, [x16, :lo12:kestrel_openssl_" #name "]\n"    \
      "  cbz x16, 1f\n"                                        \
      "  br x16\n"                                             \
      "1:\n"                                                   \
      "  adrp x17, kestrel_openssl_" #name "\n"                \
      "  add x17, x17, :lo12:kestrel_openssl_" #name "\n"      \
      "  b kestrel_openssl_slow\n"                             \
      ".size " #name ", .-" #name "\n"                         \
      ".popsection\n");
#include "lazyssl/symbols.def"
#undef KESTREL_OPENSSL

// x17 holds the slot. x0-x8 and q0-q7 survive the call to the resolver.
asm(R"(
  .pushsection .text
  .type kestrel_openssl_slow, %function
  .p2align 2
kestrel_openssl_slow:
  stp x29, x30, [sp, #-224]!
  mov x29, sp
  stp x0, x1, [sp, #16]
  stp x2, x3, [sp, #32]
  stp x4, x5, [sp, #48]
  stp x6, x7, [sp, #64]
  stp x8, x17, [sp, #80]
  stp q0, q1, [sp, #96]
  stp q2, q3, [sp, #128]
  stp q4, q5, [sp, #160]
  stp q6, q7, [sp, #192]
  bl kestrel_openssl_resolve
  ldp q6, q7, [sp, #192]
  ldp q4, q5, [sp, #160]
  ldp q2, q3, [sp, #128]
  ldp q0, q1, [sp, #96]
  ldp x8, x17, [sp, #80]
  ldp x6, x7, [sp, #64]
  ldp x4, x5, [sp, #48]
  ldp x2, x3, [sp, #32]
  ldp x0, x1, [sp, #16]
  ldp x29, x30, [sp], #224
  ldr x16, [x17]
  br x16
  .size kestrel_openssl_slow, .-kestrel_openssl_slow
  .popsection
)");

#else
#error "OpenSSL stubs: no stubs for this architecture"
#endif

namespace kestrel::lazyssl {
namespace {

struct Symbol {
  const char* name;
  void** slot;
};

constexpr Symbol kSymbols[] = {
#define KESTREL_OPENSSL(name) {#name, &kestrel_openssl_##name},
#include "lazyssl/symbols.def"
#undef KESTREL_OPENSSL
};

// The soname of the OpenSSL the program was compiled against.
constexpr const char* kLibrary = "libssl.so.3";

std::once_flag once;
std::string failure;
std::atomic<bool> loaded{false};

void load() {
  // Never closed: the functions stay in use until the process ends.
  void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    failure = std::string("cannot load ") + kLibrary + ": " + (why != nullptr ? why : "unknown error");
    return;
  }
  // Looked up first, stored after: either every slot is filled or none is.
  void* found[std::size(kSymbols)];
  for (std::size_t i = 0; i < std::size(kSymbols); ++i) {
    found[i] = ::dlsym(handle, kSymbols[i].name);
    if (found[i] == nullptr) {
      failure = std::string(kLibrary) + " has no " + kSymbols[i].name;
      return;
    }
  }
  for (std::size_t i = 0; i < std::size(kSymbols); ++i) {
    __atomic_store_n(kSymbols[i].slot, found[i], __ATOMIC_RELEASE);
  }
  loaded.store(true, std::memory_order_release);
}

}  // namespace

std::string Load() {
  std::call_once(once, load);
  return failure;
}

bool Loaded() noexcept { return loaded.load(std::memory_order_acquire); }

void ReleaseCodePages() noexcept {
  if (!Loaded()) return;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void*) {
        const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        if (name.find("/libssl.so.") == std::string_view::npos && name.find("/libcrypto.so.") == std::string_view::npos) {
          return 0;
        }
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          // Writable segments hold data and relocated pointers: never.
          if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
          // Whole pages inside the segment only, so that no page it shares
          // with a writable neighbour is touched.
          const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
          const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
          const std::uintptr_t last = (begin + segment.p_memsz) & ~(page - 1);
          if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
        }
        return 0;
      },
      nullptr);
}

}  // namespace kestrel::lazyssl

// Called by a stub whose slot is empty.
extern "C" [[gnu::used]] void kestrel_openssl_resolve() {
  const std::string err = kestrel::lazyssl::Load();
  if (err.empty()) return;
  std::fprintf(stderr, "kestrel: OpenSSL called before it was loaded: %s\n", err.c_str());
  std::abort();
}
