// ruvovera3-nvcc: takes the command lines people give nvcc and builds their
// .cu files for the host backend: each is translated (translate.hpp) into a
// temporary C++ file, compiled by the host C++ compiler with the installed
// library's headers, and linked with libruvovera3.a. Options that only
// concern device code are accepted and have nothing to do; any other option
// it does not know is refused by name.
#include "translate.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using vedariv::front_end::translation;

namespace {

// A cu input is translated before it is compiled, cxx and c inputs go to the compiler as they are,
// and an object skips both and joins the link by its path.
enum class language { cu, cxx, c, object };

// The language is settled while parsing, because -x affects just the inputs that come after it on
// the command line.
struct input {
    std::string path;
    language lang;
};

// What parse gathers and main acts on. An empty string stands for "not given", and main picks the
// default where it uses the field.
struct command_line {
    std::vector<input> inputs;
    std::string output;
    // The default is fixed when this tool is built; -ccbin replaces it.
    std::string compiler = RUVOVERA3_NVCC_CXX;
    std::string standard = "c++17";
    bool compile_only = false;
    bool device_link = false;
    bool deps_only = false;     // -M / -MM: the dependency list, no compilation
    bool deps_alongside = false;  // -MD / -MMD
    bool system_deps = true;    // -M, -MD; false for -MM, -MMD
    // With an empty deps_file, -M and -MM print the list to standard output. An empty deps_target
    // means the rule is named after the object file.
    std::string deps_file, deps_target;
    // Both lists keep the order of the command line, and an option may take two neighbouring
    // entries ("-isystem", "dir"), so they must not be sorted or stripped of duplicates. The link
    // options stay apart because they go after the objects in the link command.
    std::vector<std::string> compile, link;
    // Used as a switch: parse sets it to "-", and main tests just whether it is empty. The path
    // that gets written comes from -o.
    std::string translate_to;  // --translate's output
};

// Ends the whole process with status 1. Being noreturn, it lets functions such as language_of
// finish on a refusal without returning a value.
[[noreturn]] void refuse(const std::string& message) {
    std::cerr << "ruvovera3-nvcc: " << message << "\n";
    std::exit(1);
}

// Empty items are dropped, so "-O2,,-g" gives "-O2" and "-g", and an empty string gives nothing.
// There is no quoting: a comma separates wherever it stands.
std::vector<std::string> split_commas(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, ',');) {
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

// A forced language wins over the extension, and "none" brings the extension back. The comparison
// is case-sensitive: ".C" is C++ while ".c" is C.
language language_of(const std::string& path, const std::string& forced) {
    if (!forced.empty() && forced != "none") {
        if (forced == "cu") return language::cu;
        if (forced == "c++") return language::cxx;
        if (forced == "c") return language::c;
        refuse("-x " + forced + ": the languages are cu, c++ and c");
    }
    const std::string ext = fs::path(path).extension().string();
    if (ext == ".cu") return language::cu;
    if (ext == ".cpp" || ext == ".cc" || ext == ".cxx" || ext == ".C") return language::cxx;
    if (ext == ".c") return language::c;
    if (ext == ".o" || ext == ".a" || ext == ".so") return language::object;
    refuse("'" + path + "': an input is a .cu, .cpp, .cc, .cxx, .c, .o, .a or .so file");
}

// Walks the arguments once with a shared index i, which the value lambda moves forward when an
// option's value is the next argument. The branches are tried in order, so an exact name that
// begins like a prefix option has to be tested before it.
command_line parse(int argc, char** argv) {
    command_line cl;
    std::string forced;
    // Never changed after this, so the reference a into it and the string_views made from a stay
    // valid while value moves i.
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::size_t i = 0;
    // The value of an option written "-opt value", "-opt=value" or "-optvalue".
    auto value = [&](const std::string& a, std::string_view name, bool glued) -> std::string {
        // With the name "-I", both "-I=dir" and "-Idir" give "dir", the second because glued is
        // true. A bare "-I" falls through and takes the next argument.
        if (a.size() > name.size()) {
            if (a[name.size()] == '=') return a.substr(name.size() + 1);
            if (glued) return a.substr(name.size());
        }
        if (i + 1 >= args.size()) refuse("option '" + std::string(name) + "' needs a value");
        // Moving i here keeps the main loop from reading the value as an input or an option of its
        // own.
        return args[++i];
    };
    // Matches the whole name or the name followed by "=", so "--std=c++17" matches "--std" but
    // "--stdx" does not.
    auto starts = [](const std::string& a, std::string_view name) {
        return a.compare(0, name.size(), name) == 0 &&
               (a.size() == name.size() || a[name.size()] == '=');
    };
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.empty()) continue;
        if (a[0] != '-') {
            // Takes the language in force at this point: in "a.cpp -x cu b.cpp", a.cpp is C++ and
            // b.cpp is translated.
            cl.inputs.push_back({a, language_of(a, forced)});
            continue;
        }
        if (a == "--version" || a == "-V") {
            std::cout << "ruvovera3-nvcc " RUVOVERA3_NVCC_VERSION
                         ": the ruvovera3 host backend's front end. It translates CUDA .cu files into C++ whose "
                         "kernels run on host threads, and compiles them with " RUVOVERA3_NVCC_CXX
                         "; no GPU code is made.\n";
            std::exit(0);
        }
        if (a == "--translate") {
            if (i + 1 >= args.size()) refuse("--translate needs a .cu file");
            cl.inputs.push_back({args[++i], language::cu});
            cl.translate_to = "-";
        } else if (a == "-c" || a == "--compile") {
            cl.compile_only = true;
        } else if (a == "-dc" || a == "--device-c") {
            cl.compile_only = true;  // relocatable device code: nothing more to make
        } else if (a == "-dlink" || a == "--device-link") {
            cl.device_link = true;
        } else if (a == "-o" || starts(a, "--output-file")) {
            cl.output = value(a, a == "-o" ? "-o" : "--output-file", false);
        } else if (a.rfind("-I", 0) == 0 || starts(a, "--include-path")) {
            cl.compile.push_back("-I" + value(a, a.rfind("-I", 0) == 0 ? "-I" : "--include-path", true));
        } else if (a == "-isystem" || starts(a, "--system-include")) {
            cl.compile.push_back("-isystem");
            cl.compile.push_back(value(a, a == "-isystem" ? "-isystem" : "--system-include", false));
        } else if (a.rfind("-D", 0) == 0 || starts(a, "--define-macro")) {
            cl.compile.push_back("-D" + value(a, a.rfind("-D", 0) == 0 ? "-D" : "--define-macro", true));
        } else if (a.rfind("-U", 0) == 0 || starts(a, "--undefine-macro")) {
            cl.compile.push_back("-U" + value(a, a.rfind("-U", 0) == 0 ? "-U" : "--undefine-macro", true));
        } else if (a == "-O0" || a == "-O1" || a == "-O2" || a == "-O3" || a == "-g" || a == "-w" || a == "-m64") {
            cl.compile.push_back(a);
        } else if (a == "-G" || a == "--device-debug") {
            cl.compile.push_back("-g");  // the kernels are host code here: their debug information is -g's
        } else if (a == "-lineinfo" || a == "--generate-line-info") {
            // The translation keeps every line; -g, if given, carries them.
        } else if (a.rfind("-std=", 0) == 0 || a == "--std" || starts(a, "--std")) {
            const std::string s = a.rfind("-std=", 0) == 0 ? a.substr(5) : value(a, "--std", false);
            if (s == "c++14" || s == "c++11") {
                std::cerr << "ruvovera3-nvcc: note: -std=" << s
                          << " compiled as c++17, the oldest standard the library's headers take\n";
                cl.standard = "c++17";
            } else if (s == "c++17" || s == "c++20") {
                cl.standard = s;
            } else {
                refuse("-std=" + s + ": the standards are c++14, c++17 and c++20");
            }
        } else if (a == "-x" || starts(a, "--x")) {
            forced = value(a, a == "-x" ? "-x" : "--x", false);
        } else if (starts(a, "-arch") || starts(a, "--gpu-architecture") || starts(a, "-code") ||
                   starts(a, "--gpu-code") || starts(a, "-gencode") || starts(a, "--generate-code")) {
            // Called for its side effect of stepping over the next argument; the result is
            // dropped. Passing the option as its own name makes the lengths equal, so value goes
            // straight to that next argument. With "=" the value is already part of a.
            if (a.find('=') == std::string::npos) value(a, a, false);  // device targets: none here
        } else if (starts(a, "-rdc") || starts(a, "--relocatable-device-code")) {
            if (a.find('=') == std::string::npos) value(a, a, false);
        } else if (a == "--use_fast_math" || a == "-use_fast_math" || a == "--expt-relaxed-constexpr" ||
                   a == "-expt-relaxed-constexpr" || a == "--expt-extended-lambda" || a == "-expt-extended-lambda" ||
                   a == "--extended-lambda" || a == "-extended-lambda") {
            // Device compilation's switches. Fast math is not applied: the
            // host backend keeps the host's exact operations.
        } else if (a == "-ccbin" || starts(a, "--compiler-bindir")) {
            cl.compiler = value(a, a == "-ccbin" ? "-ccbin" : "--compiler-bindir", false);
            // The option may name a compiler or the folder that holds one; for a folder, the
            // program called c++ inside it is taken.
            if (fs::is_directory(cl.compiler)) cl.compiler = (fs::path(cl.compiler) / "c++").string();
        } else if (a == "-Xcompiler" || starts(a, "--compiler-options")) {
            for (auto& o : split_commas(value(a, a == "-Xcompiler" ? "-Xcompiler" : "--compiler-options", false)))
                cl.compile.push_back(o);
        } else if (a == "-Xlinker" || starts(a, "--linker-options")) {
            for (auto& o : split_commas(value(a, a == "-Xlinker" ? "-Xlinker" : "--linker-options", false)))
                cl.link.push_back("-Wl," + o);
        } else if (a.rfind("-l", 0) == 0 || starts(a, "--library")) {
            // The prefix test matches whatever starts with -l, so -lineinfo needs its branch above
            // this one; here it would become a library named "ineinfo".
            const std::string lib = value(a, a.rfind("-l", 0) == 0 ? "-l" : "--library", true);
            // The runtime is the library's own here.
            if (lib != "cudart" && lib != "cudart_static" && lib != "cudadevrt") cl.link.push_back("-l" + lib);
        } else if (a.rfind("-L", 0) == 0 || starts(a, "--library-path")) {
            cl.link.push_back("-L" + value(a, a.rfind("-L", 0) == 0 ? "-L" : "--library-path", true));
        } else if (a == "-M" || a == "-MM") {
            cl.deps_only = true;
            cl.system_deps = a == "-M";
        } else if (a == "-MD" || a == "-MMD") {
            cl.deps_alongside = true;
            cl.system_deps = a == "-MD";
        } else if (a == "-MF" || starts(a, "--dependency-output")) {
            cl.deps_file = value(a, a == "-MF" ? "-MF" : "--dependency-output", false);
        } else if (a == "-MT" || starts(a, "--dependency-target-name")) {
            cl.deps_target = value(a, a == "-MT" ? "-MT" : "--dependency-target-name", false);
        } else {
            refuse("unknown option '" + a + "'");
        }
    }
    // Main relies on there being at least one input: --translate takes the first without checking.
    if (cl.inputs.empty()) refuse("no input files");
    return cl;
}

// The installed layout, from this program's own place: <prefix>/bin.
struct layout {
    fs::path include, library;
};
layout installed() {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    // Two steps up from the program: /opt/r/bin/ruvovera3-nvcc gives /opt/r. The link is resolved
    // first, so starting the tool through a symlink elsewhere still finds the real prefix.
    const fs::path prefix = self.parent_path().parent_path();
    layout l{prefix / RUVOVERA3_NVCC_INCLUDEDIR / "ruvovera3", prefix / RUVOVERA3_NVCC_LIBDIR};
    // One header stands for the whole installation, so a program run from its build folder stops
    // here and not at a confusing compiler error.
    if (!fs::exists(l.include / "korcu_platform.hpp"))
        refuse("the library's headers are not at " + l.include.string() + ": run the installed ruvovera3-nvcc");
    return l;
}

// Runs a command without a shell, so spaces and quotes in the arguments need no escaping. Returns
// the command's exit status, or 1 when a signal ended it.
int run(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    // The pointers borrow from command, which outlives their use. The cast is there for execvp's
    // signature, which takes char* but leaves the strings unchanged.
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) refuse("cannot start " + command[0]);
    if (pid == 0) {
        // Searches PATH when the name has no slash, and returns only on failure. The child then
        // leaves by _exit, so it does not flush copies of the parent's output buffers; 127 is the
        // shell's status for a command that could not be run.
        execvp(argv[0], argv.data());
        std::perror(("ruvovera3-nvcc: " + command[0]).c_str());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) refuse("cannot read '" + path + "'");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& text);

// The user's include folders among the compile options (-I, not -isystem).
std::vector<std::string> include_dirs(const command_line& cl) {
    std::vector<std::string> out;
    // An -I that came through -Xcompiler is found too, since it sits in the same list. A bare "-I"
    // carries no folder and is passed over.
    for (const std::string& o : cl.compile)
        if (o.rfind("-I", 0) == 0 && o.size() > 2) out.push_back(o.substr(2));
    return out;
}

// The translation of `source`, its translated headers written under
// header_dir, or its errors in the compiler's form.
vedariv::front_end::unit_translation translated(const std::string& source, const command_line& cl,
                                                 const fs::path& header_dir) {
    // Tested first, so a mistyped path is reported by name before the translator starts.
    if (!std::ifstream(source, std::ios::binary)) refuse("cannot read '" + source + "'");
    vedariv::front_end::unit_translation t =
        vedariv::front_end::translate_unit(source, include_dirs(cl), header_dir.string());
    if (!t.errors.empty()) {
        for (const auto& e : t.errors) {
            std::cerr << e.path;
            // An error with no line of its own is printed with just its path.
            if (e.where.line > 0) std::cerr << ":" << e.where.line << ":" << e.where.column;
            std::cerr << ": error: " << e.where.message << "\n";
        }
        std::exit(1);
    }
    // An empty header_dir means the result goes to standard output, which has room for one text
    // and none for the headers' copies.
    if (header_dir.empty() && !t.headers.empty())
        refuse("'" + t.headers.front().source + "' needs translating too, into a file: give --translate -o <file>");
    for (const auto& h : t.headers) {
        std::error_code ec;
        // The error code is not looked at: if the folder could not be made, write_file fails on
        // the next line and names the path.
        fs::create_directories(fs::path(h.copy).parent_path(), ec);
        write_file(h.copy, h.text);
    }
    return t;
}

// Make's form of a path in a rule: spaces escaped.
std::string make_path(const std::string& p) {
    std::string out;
    for (char c : p) {
        if (c == ' ') out += '\\';
        out += c;
    }
    return out;
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    // A failed open leaves the stream in a failed state and the write does nothing, so this one
    // test after the write reports it as well.
    if (!out) refuse("cannot write '" + path + "'");
}

// A dependency file of the translation, made to name the .cu and the
// user's headers in place of their translations.
void name_source_in_deps(const std::string& deps, const std::string& temp, const std::string& source,
                         const vedariv::front_end::unit_translation& t) {
    std::string text = read_file(deps);
    auto replace = [&text](const std::string& from, const std::string& to) {
        // Goes on after the inserted text, so the loop ends even when the replacement contains the
        // string searched for.
        for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
            text.replace(at, from.size(), to);
    };
    // The copies can lie in the temporary folder, which is removed at the end of the run; a rule
    // naming them would point make at files that are gone.
    for (const auto& h : t.headers) replace(make_path(h.copy), make_path(h.source));
    replace(temp, source);
    write_file(deps, text);
}

}  // namespace

int main(int argc, char** argv) {
    command_line cl = parse(argc, argv);
    // Handled before installed() and the temporary folder, so translating alone needs neither the
    // installed headers nor a compiler.
    if (!cl.translate_to.empty()) {
        // The translated headers go beside the output, in <output>.headers.
        const bool to_stdout = cl.output.empty() || cl.output == "-";
        const fs::path header_dir = to_stdout ? fs::path() : fs::absolute(cl.output + ".headers");
        const std::string source = cl.inputs.front().path;
        const auto t = translated(source, cl, header_dir);
        if (to_stdout) {
            std::cout << t.text;
        } else {
            write_file(cl.output, t.text);
        }
        // -MF: what the translation read, for a build to translate again
        // when a header changes.
        if (!cl.deps_file.empty()) {
            // With "-o x.cpp" and no -MT, the line reads "x.cpp: x.cu a.h" for a source that
            // includes a.h.
            std::string rule = make_path(cl.deps_target.empty() ? cl.output : cl.deps_target) + ":";
            for (const std::string& d : t.dependencies) rule += " " + make_path(d);
            write_file(cl.deps_file, rule + "\n");
        }
        return 0;
    }
    const layout lib = installed();
    char pattern[] = "/tmp/ruvovera3-nvcc-XXXXXX";
    // mkdtemp writes the final name over the X's, so pattern has to be a writable array and temp
    // is built from it only afterwards.
    if (mkdtemp(pattern) == nullptr) refuse("cannot make a temporary folder");
    const fs::path temp(pattern);
    // Removes the folder when main returns. It has to live until the link is done, since the
    // objects to be linked are in there. The error_code form of remove_all reports a failure
    // without throwing, as a destructor must not throw.
    struct cleanup {
        fs::path p;
        ~cleanup() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } cleaner{temp};

    std::vector<std::string> sources;
    for (const input& in : cl.inputs)
        if (in.lang != language::object) sources.push_back(in.path);
    // Objects do not count: "-c a.cu b.o -o x.o" has one source and is accepted, while two sources
    // would both write x.o.
    if ((cl.compile_only || cl.deps_only) && !cl.output.empty() && sources.size() > 1)
        refuse("-o names one output, and there are " + std::to_string(sources.size()) + " sources to compile");
    if (cl.device_link) {
        // Nothing to link on the device side: an empty object, so that a
        // Makefile's link step finds the file it names.
        if (cl.output.empty()) cl.output = "a_dlink.o";
        write_file((temp / "dlink.cpp").string(), "");
        return run({cl.compiler, "-c", "-x", "c++", (temp / "dlink.cpp").string(), "-o", cl.output});
    }

    std::vector<std::string> objects;
    // Numbers the compiled sources so that equal stems do not collide: a/x.cu and b/x.cu become
    // 0_x.cpp and 1_x.cpp. It goes up only after the translation, header folder and object of a
    // source have been named.
    int n = 0;
    for (const input& in : cl.inputs) {
        if (in.lang == language::object) {
            // Objects and archives keep their place among the inputs, because a linker resolves
            // archives from left to right.
            objects.push_back(in.path);
            continue;
        }
        const std::string stem = fs::path(in.path).stem().string();
        std::string compiled = in.path;
        vedariv::front_end::unit_translation unit;
        std::vector<std::string> command{cl.compiler};
        if (in.lang == language::cu) {
            compiled = (temp / (std::to_string(n) + "_" + stem + ".cpp")).string();
            unit = translated(in.path, cl, temp / (std::to_string(n) + "_headers"));
            write_file(compiled, unit.text);
            // "x.h" beside the .cu, as its own folder would give it.
            command.push_back("-iquote");
            // Made absolute first, because a bare "x.cu" has an empty parent path and -iquote
            // would get no folder.
            command.push_back(fs::absolute(in.path).parent_path().string());
        }
        if (in.lang == language::c) {
            // A C++ driver would compile a .c file as C++, so the language is given outright. The
            // C++ standard is left out, as it does not apply to C.
            command.insert(command.end(), {"-x", "c"});
        } else {
            command.push_back("-std=" + cl.standard);
        }
        // The user's options come before the library's folders, so the user's -I folders are
        // searched first.
        command.insert(command.end(), cl.compile.begin(), cl.compile.end());
        command.push_back("-I" + lib.include.string());
        command.push_back("-I" + (lib.include / "host_runtime" / "cuda").string());
        const std::string object_name = stem + ".o";
        std::string object;
        if (cl.compile_only || cl.deps_only) {
            object = cl.output.empty() ? object_name : cl.output;
        } else {
            object = (temp / (std::to_string(n) + "_" + object_name)).string();
        }
        ++n;
        const std::string target = cl.deps_target.empty() ? (cl.deps_only ? object_name : object) : cl.deps_target;
        std::string deps;
        if (cl.deps_only) {
            // Goes through a file even when it is meant for standard output, because the paths in
            // it are put right before it is printed.
            deps = cl.deps_file.empty() ? (temp / "deps.d").string() : cl.deps_file;
            command.insert(command.end(), {cl.system_deps ? "-M" : "-MM", "-MT", target, "-MF", deps, compiled});
            if (run(command) != 0) return 1;
            name_source_in_deps(deps, compiled, in.path, unit);
            if (cl.deps_file.empty()) std::cout << read_file(deps);
            continue;
        }
        if (cl.deps_alongside) {
            deps = cl.deps_file.empty() ? (fs::path(object).replace_extension(".d")).string() : cl.deps_file;
            command.insert(command.end(), {cl.system_deps ? "-MD" : "-MMD", "-MT", target, "-MF", deps});
        }
        command.insert(command.end(), {"-c", compiled, "-o", object});
        if (run(command) != 0) return 1;
        // For a source that was not translated, compiled equals in.path and unit is empty, so the
        // list keeps its text.
        if (!deps.empty()) name_source_in_deps(deps, compiled, in.path, unit);
        objects.push_back(object);
    }
    if (cl.compile_only || cl.deps_only) return 0;
    std::vector<std::string> command{cl.compiler};
    command.insert(command.end(), objects.begin(), objects.end());
    command.push_back("-o");
    command.push_back(cl.output.empty() ? "a.out" : cl.output);
    command.insert(command.end(), cl.link.begin(), cl.link.end());
    // The library follows the objects and the user's libraries because a static archive supplies
    // only the symbols still undefined when the linker reaches it; the system libraries come after
    // it for the same reason.
    command.insert(command.end(), {"-L" + lib.library.string(), "-lruvovera3", "-lpthread", "-ldl"});
    return run(command);
}
