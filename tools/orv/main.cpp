// orv: runs the emulated Windows machine. For now it boots the emulated kernel,
// exercises its basic services and reports what it did.
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/platform/platform.h"
#include "emu/kernel/machine.h"
#include "emu/kernel/pool.h"
#include "emu/kernel/verifier.h"

namespace {

int Usage(FILE* out) {
  std::fputs(
      "usage: orv <command>\n"
      "\n"
      "commands:\n"
      "  demo     boot the emulated kernel and show what it did\n"
      "  --help   this text\n",
      out);
  return out == stdout ? 0 : 2;
}

int Demo() {
  int reports = 0;
  emu::SetVerifierHandler([&reports](const emu::VerifierReport& report) {
    ++reports;
    std::printf("verifier: %s: %s\n", report.rule.c_str(), report.detail.c_str());
  });
  emu::BootKernel({});
  std::printf("booted the emulated kernel (virtual clock, 1 ms timer resolution)\n");

  constexpr ULONG tag = emu::PoolTag("COMX");
  void* block = ExAllocatePoolWithTag(NonPagedPool, 4096, tag);
  std::printf("allocated %zu bytes of non-paged pool with tag %s\n", emu::PoolBytesInUse(tag),
              emu::PoolTagText(tag).c_str());

  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  KIRQL inside = KeGetCurrentIrql();
  KeReleaseSpinLock(&lock, old);
  std::printf("took a spin lock: IRQL %d inside, %d after\n", inside, KeGetCurrentIrql());

  ExFreePool(block);
  std::printf("freed the pool block: %zu bytes left with tag %s\n", emu::PoolBytesInUse(tag),
              emu::PoolTagText(tag).c_str());

  emu::ShutdownKernel();
  std::printf("shut down: %d verifier report(s)\n", reports);
  emu::SetVerifierHandler(nullptr);
  return reports == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage(stderr);
  std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") return Usage(stdout);
  if (command == "demo") return Demo();
  std::fprintf(stderr, "orv: unknown command '%s'\n\n", command.c_str());
  return Usage(stderr);
}
