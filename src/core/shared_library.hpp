#pragma once
// Libraries that only some requests need, opened at their first use instead of linked into every
// executable: the dynamic loader resolves each linked library's symbols at process start, and a one-shot
// calculation that never needs the library would pay for that at every run.

#include <initializer_list>
#include <string>
#include <string_view>

namespace tarvolt::core {

class SharedLibrary {
public:
    // Opens the first of `files` that the dynamic loader finds; the library stays loaded for the life of the
    // process. `what` names the library in messages. Throws core::ServerError "<what> indisponible :
    // <reason>", with the loader's own reason for the first file (the preferred one: its failure says most
    // about what is wrong), when none opens.
    SharedLibrary(std::initializer_list<const char*> files, std::string_view what);

    // The address of `name` in the library or in the libraries it depends on; core::ServerError
    // "<what> indisponible : <reason>" when the name is missing.
    [[nodiscard]] void* symbol(const char* name) const;
    // Fills `function` with the address of `name`, typed by the caller's own declaration of it.
    template <class Function>
    void resolve(const char* name, Function& function) const {
        function = reinterpret_cast<Function>(symbol(name));
    }
    [[nodiscard]] void* handle() const { return handle_; }

private:
    void* handle_;  // never closed: the functions are used for the rest of the process
    std::string what_;
};

}  // namespace tarvolt::core
