# Loaded by bench/memory_phases.sh into gdb: prints the resident memory (VmRSS) and its high-water mark (VmHWM)
# of the run at the entry of each phase, and at each large block taken (allocateLarge: its size and the three
# callers) or given back (freeLarge), so that the peak of a whole run can be placed between two of them.
import re

import gdb

PHASES = {
    "parse": "tarvolt::protocol::parse(std::basic_string_view<char, std::char_traits<char> >)",
    "create_network": "tarvolt::protocol::create_network(tarvolt::network::Network&, tarvolt::core::XmlTree const&, "
    "std::basic_string_view<char, std::char_traits<char> >, std::basic_string_view<char, std::char_traits<char> >)",
    "findBranches": "tarvolt::network::findBranches(tarvolt::network::Network&)",
    "newtonRaphson": "tarvolt::loadflow::newtonRaphson(tarvolt::network::Network&, double, std::optional<int>, "
    "tarvolt::network::FlatStartBuild)",
    "solve_sequence": "tarvolt::shortcircuit::solve_sequence",
    "complex factorize": "tarvolt::network::ComplexSparseFactor::factorize",
    "build_response": "tarvolt::protocol::build_response[abi:cxx11](tarvolt::network::Network const&, "
    "std::basic_string_view<char, std::char_traits<char> >, std::basic_string_view<char, std::char_traits<char> >, "
    "tarvolt::shortcircuit::ScResult const*)",
}


def memory():
    status = open(f"/proc/{gdb.selected_inferior().pid}/status").read()
    kib = lambda key: int(re.search(key + r":\s+(\d+)", status).group(1))
    return f"rss {kib('VmRSS') / 1024:6.1f} MiB  hwm {kib('VmHWM') / 1024:6.1f} MiB"


def callers(frame, count):
    names = []
    frame = frame.older()
    while frame is not None and len(names) < count:
        names.append(re.sub(r"\(.*", "", frame.name() or "?").split("::")[-1])
        frame = frame.older()
    return " < ".join(names)


class Phase(gdb.Breakpoint):
    def __init__(self, label, spec):
        super().__init__(spec, internal=True)
        self.label = label

    def stop(self):
        print(f"phase {self.label:18s}        {memory()}")
        return False


class Take(gdb.Breakpoint):
    def stop(self):
        frame = gdb.newest_frame()
        size = int(frame.read_register("rdi"))
        print(f"take  {size / 1048576:7.2f} MiB block  {memory()}  {callers(frame, 3)}")
        return False


class Give(gdb.Breakpoint):
    def stop(self):
        print(f"give  block              {memory()}  {callers(gdb.newest_frame(), 1)}")
        return False


gdb.execute("set breakpoint pending on")
for label, spec in PHASES.items():
    Phase(label, spec)
Take("tarvolt::core::allocateLarge", internal=True)
Give("tarvolt::core::freeLarge", internal=True)
gdb.execute("catch syscall exit_group")
gdb.execute("run")
print(f"exit                           {memory()}")
gdb.execute("kill")
