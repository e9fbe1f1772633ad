#include "platform/linux/program_image.h"

#include <elf.h>
#include <link.h>

namespace kv::linux_desktop {

namespace {

#if defined(__x86_64__)
constexpr unsigned kCopyRelocation = R_X86_64_COPY;
#elif defined(__aarch64__)
constexpr unsigned kCopyRelocation = R_AARCH64_COPY;
#else
constexpr unsigned kCopyRelocation = 0;
#endif

struct Count {
    std::size_t copies = 0;
    bool read = false;
};

int count_in_program(dl_phdr_info* info, std::size_t, void* out) {
    auto& count = *static_cast<Count*>(out);
    const ElfW(Dyn)* dynamic = nullptr;
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_DYNAMIC)
            dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    if (!dynamic) return 1;
    ElfW(Addr) table = 0;
    std::size_t size = 0, entry = sizeof(ElfW(Rela));
    for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
        if (d->d_tag == DT_RELA) table = d->d_un.d_ptr;
        else if (d->d_tag == DT_RELASZ) size = d->d_un.d_val;
        else if (d->d_tag == DT_RELAENT) entry = d->d_un.d_val;
    }
    count.read = true;
    if (!table || !entry) return 1;
    // The loader turns the table's address into a loaded one in place where it can; an offset is still relative.
    if (table < info->dlpi_addr) table += info->dlpi_addr;
    for (std::size_t at = 0; at + entry <= size; at += entry) {
        const auto* r = reinterpret_cast<const ElfW(Rela)*>(table + at);
        if (ELF64_R_TYPE(r->r_info) == kCopyRelocation) ++count.copies;
    }
    // The program is the first object listed; the libraries do not matter here.
    return 1;
}

}  // namespace

std::optional<std::size_t> program_copy_relocations() {
    if (kCopyRelocation == 0 || sizeof(ElfW(Addr)) != 8) return std::nullopt;
    Count count;
    dl_iterate_phdr(&count_in_program, &count);
    if (!count.read) return std::nullopt;
    return count.copies;
}

}  // namespace kv::linux_desktop
