// The front end's rewrite of .cu text (tools/nvcc/translate.hpp), on a
// table of snippets: what each CUDA form becomes, what is left alone, and
// the line of the one error a form it cannot read gives.
#include "translate.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using vedariv::front_end::rewrite;

// What comes before the kernel's own text (kernel is that text on one
// line), and what replaces the <<<.
std::string site(const std::string& kernel) {
    // The text breaks off inside the second ruvovera3_pointer( so that the kernel's own source
    // text can follow it unchanged. For k<<<g, b>>>(x, y) the result is site("k"), then the
    // original k, then thunk("k"), then g, b)(x, y): the kernel is spelled three times, and only
    // the middle one is the user's own text.
    return "::vedariv::host_runtime::detail::launch_site_for([=](auto ruvovera3_pointer) -> decltype(ruvovera3_pointer(" +
           kernel + ")) { return ruvovera3_pointer(";
}
// Starts by closing the parenthesis site() left open and ends with an open .config( that takes the
// launch's shape. The >>> then becomes the single ")" that closes it, and the kernel's argument
// list follows as it was.
std::string thunk(const std::string& kernel) {
    return "); }, [=](auto... ruvovera3_given) { " + kernel + "(ruvovera3_given...); }).config(";
}
// At namespace scope, and in a function.
std::string shared(const std::string& type, const std::string& name) {
    // The replacement carries its own semicolon, so it stands for the whole declaration. Line
    // breaks inside the declaration move behind it: in shared_over_lines the break after
    // __shared__ comes out after the "{};", which keeps x; on its line.
    return "[[maybe_unused]] constexpr ::vedariv::host_runtime::detail::dynamic_shared<" + type + "> " + name + "{};";
}
// Inside a function the name becomes a plain pointer to the block's dynamic shared memory. An
// alignment in the source, __align__(16) or alignas(8), does not appear in the result.
std::string local_shared(const std::string& type, const std::string& name) {
    return "[[maybe_unused]] " + type + "* const " + name + " = static_cast<" + type +
           "*>(::vedariv::host_runtime::detail::dynamic_shared_memory());";
}

// One row of the table: the whole text handed to rewrite() and the whole text it must give back,
// compared byte for byte. Where a form is to be left alone, source and expected are the same.
struct rewrite_case {
    const char* name;
    std::string source;
    std::string expected;
};

TEST(front_end_translate, rewrites_each_form_in_place) {
    // The kernel is whatever stands directly before the <<<, so the rows test where it begins: the
    // "(ok)" of an if stays outside, while "(*fp)" is the kernel itself. In kernel_over_two_lines
    // the two added spellings read "ns:: k" on one line and only the original keeps its break;
    // with the break in all three, the text after it would move down by two lines.
    const rewrite_case cases[] = {
        {"launch", "k<<<g, b>>>(x, y);", site("k") + "k" + thunk("k") + "g, b)(x, y);"},
        {"four_arguments", "k<<<g, b, n * 4, s>>>();", site("k") + "k" + thunk("k") + "g, b, n * 4, s)();"},
        {"qualified_template_instance", "ns::k<float, 256><<<1, 2>>>(p);",
         site("ns::k<float, 256>") + "ns::k<float, 256>" + thunk("ns::k<float, 256>") + "1, 2)(p);"},
        {"dependent_template", "ns::template k<T><<<1, 2>>>(p);",
         site("ns::template k<T>") + "ns::template k<T>" + thunk("ns::template k<T>") + "1, 2)(p);"},
        {"through_a_pointer", "(*fp)<<<1, 2>>>(0);", site("(*fp)") + "(*fp)" + thunk("(*fp)") + "1, 2)(0);"},
        {"member_and_subscript", "t.kernels[i]<<<1, 2>>>(0);",
         site("t.kernels[i]") + "t.kernels[i]" + thunk("t.kernels[i]") + "1, 2)(0);"},
        {"after_a_condition", "if (ok) k<<<1, 2>>>(p);", "if (ok) " + site("k") + "k" + thunk("k") + "1, 2)(p);"},
        {"pointer_after_a_condition", "if (ok) (*fp)<<<1, 2>>>(p);",
         "if (ok) " + site("(*fp)") + "(*fp)" + thunk("(*fp)") + "1, 2)(p);"},
        {"inside_an_argument", "check((k<<<1, 2>>>(p), e));", "check((" + site("k") + "k" + thunk("k") + "1, 2)(p), e));"},
        {"shape_with_brackets", "k<<<dim3(n / 2, 2), f(a, b)>>>(p);",
         site("k") + "k" + thunk("k") + "dim3(n / 2, 2), f(a, b))(p);"},
        {"macro_body", "#define L(kern, n) kern<<<n, 32>>>(p)\nL(k, 4);",
         "#define L(kern, n) " + site("kern") + "kern" + thunk("kern") + "n, 32)(p)\nL(k, 4);"},
        {"continued_macro_body", "#define L(n) \\\n  k<<<n, 32>>>(p)\n",
         "#define L(n) \\\n  " + site("k") + "k" + thunk("k") + "n, 32)(p)\n"},
        {"kernel_over_two_lines", "ns::\nk<<<1, 2>>>(p);\nnext;", site("ns:: k") + "ns::\nk" + thunk("ns:: k") + "1, 2)(p);\nnext;"},
        {"friend_operator", "friend std::ostream& operator<<<>(std::ostream&, const X<T>&);",
         "friend std::ostream& operator<<<>(std::ostream&, const X<T>&);"},
        {"shift_is_no_launch", "a << b; c >> d; x<<y;", "a << b; c >> d; x<<y;"},
        {"literals_and_comments",
         "s = \"k<<<1,1>>>()\"; c = '<'; // k<<<1,1>>>()\n/* k<<<1,1>>>() */ r = R\"x(k<<<1,1>>>())x\"; n = 1'000;",
         "s = \"k<<<1,1>>>()\"; c = '<'; // k<<<1,1>>>()\n/* k<<<1,1>>>() */ r = R\"x(k<<<1,1>>>())x\"; n = 1'000;"},
        {"include_line", "#include <a<<<b>\nx;", "#include <a<<<b>\nx;"},
        {"shared", "extern __shared__ float s[];", shared("float", "s")},
        {"shared_in_a_namespace", "namespace a { extern __shared__ float s[]; }", "namespace a { " + shared("float", "s") + " }"},
        {"shared_in_a_kernel", "void k() { extern __shared__ __align__(16) unsigned char bytes[]; }",
         "void k() { " + local_shared("unsigned char", "bytes") + " }"},
        {"shared_in_a_template", "namespace a { template <class T> void f() { if (1) { extern __shared__ alignas(8) T d[]; } } }",
         "namespace a { template <class T> void f() { if (1) { " + local_shared("T", "d") + " } } }"},
        {"shared_over_lines", "extern __shared__\n  double d[];\nx;", shared("double", "d") + "\n\nx;"},
        {"plain_extern", "extern int n;", "extern int n;"},
    };
    for (const rewrite_case& c : cases) {
        const auto t = rewrite(c.source);
        // The message is built only when the check fails, so front() is never called on an empty
        // list. A failure here ends the test, and the rows after it are not run.
        ASSERT_TRUE(t.errors.empty()) << c.name << ": " << t.errors.front().message;
        EXPECT_EQ(t.text, c.expected) << c.name;
        // Compared with the source and not with the expected text, so a row whose expected text
        // itself gains or loses a line fails too. Equal counts are what let a single #line marker
        // at the top keep the compiler's line numbers right for the whole file.
        EXPECT_EQ(std::count(t.text.begin(), t.text.end(), '\n'), std::count(c.source.begin(), c.source.end(), '\n'))
            << c.name << ": lines moved";
    }
}

// line counts from 1 in the source as given, and says is a part of the message, so the rest of the
// wording may change without breaking a row.
struct error_case {
    const char* name;
    std::string source;
    int line;
    const char* says;
};

TEST(front_end_translate, refuses_what_it_cannot_read_once_at_its_line) {
    const error_case cases[] = {
        {"no_closing", "int a;\nk<<<1, 2>>(p);\nint b;", 2, "no '>>>' closes"},
        {"no_arguments", "\n\nk<<<1, 2>>>;", 3, "no argument list"},
        {"unclosed_arguments", "k<<<1, 2>>>(p;\n", 1, "no argument list"},
        {"no_kernel", "x = <<<1, 2>>>(p);", 1, "no kernel"},
        {"sized_shared", "\nextern __shared__ float s[32];", 2, "extern __shared__ T name[];"},
    };
    for (const error_case& c : cases) {
        const auto t = rewrite(c.source);
        // Exactly one error: a form that cannot be read must not set off further ones in the text
        // after it. This has to be an ASSERT, since the checks below call front().
        ASSERT_EQ(t.errors.size(), 1u) << c.name;
        EXPECT_EQ(t.errors.front().line, c.line) << c.name;
        EXPECT_NE(t.errors.front().message.find(c.says), std::string::npos) << c.name << ": " << t.errors.front().message;
    }
}

TEST(front_end_translate, names_the_file_in_a_line_marker_after_the_includes) {
    const auto t = vedariv::front_end::translate("k<<<1, 1>>>();\n", "/src/a \"b\".cu");
    ASSERT_TRUE(t.errors.empty());
    // The path stands in a string literal of the #line directive, so its quotes must be escaped: a
    // "b".cu becomes a \"b\".cu.
    const std::string marker = "#line 1 \"/src/a \\\"b\\\".cu\"\n";
    const auto at = t.text.find(marker);
    // The position is used as an iterator offset below, which npos would put far outside the text.
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(std::count(t.text.begin(), t.text.begin() + at, '\n'), 2);
    EXPECT_EQ(t.text.substr(at + marker.size()), rewrite("k<<<1, 1>>>();\n").text);
}


// ---- The user's headers ---------------------------------------------------------

namespace fs = std::filesystem;

// A folder of files for one case, removed after it.
class header_tree : public testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name together keep apart the folders of tests that run at
        // the same time in separate processes.
        root_ = fs::temp_directory_path() /
                ("ruvovera3_front_end_" + std::to_string(::getpid()) + "_" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what a run that died before TearDown may have left under the same name; a folder
        // that does not exist is no error.
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // The name may hold folders, as in src/sub/stage.cuh, and they are made as needed. The
    // returned string equals path(name), which the tests compare with the paths in the result.
    std::string file(const std::string& name, const std::string& text) {
        const fs::path p = root_ / name;
        fs::create_directories(p.parent_path());
        // Binary mode writes the line breaks as given. The stream is a temporary, so the file is
        // flushed and closed by the end of this statement, before a translation reads it.
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    std::string path(const std::string& name) const { return (root_ / name).string(); }
    // Where a header's translated copy belongs: its full path repeated below out. With root_ at
    // /tmp/r, src/kernels.cuh goes to /tmp/r/out/tmp/r/src/kernels.cuh. relative_path() drops the
    // leading slash; without that, joining an absolute path would discard everything to its left.
    std::string copy(const std::string& name) const {
        return (root_ / "out" / (root_ / name).relative_path()).string();
    }

    fs::path root_;
};

// Finds a header by the full path of its original and gives null if it has no translated copy. The
// pointer leads into t.headers, so it holds only as long as t does.
const vedariv::front_end::header_translation* header_of(const vedariv::front_end::unit_translation& t,
                                                        const std::string& source) {
    for (const auto& h : t.headers)
        if (h.source == source) return &h;
    return nullptr;
}

TEST_F(header_tree, translates_the_headers_that_hold_cuda_forms_and_leaves_the_rest) {
    const std::string cu = file("src/main.cu",
                                "#include \"kernels.cuh\"\n#include \"plain.h\"\n#include <vector>\n"
                                "int main() { run(); }\n");
    file("src/kernels.cuh",
         "#include \"plain.h\"\n#include \"sub/stage.cuh\"\n"
         "template <class T> __global__ void k(T* p) {}\n"
         "inline void run() { float* p = 0;\n  k<<<1, 2>>>(p); }\n");
    file("src/sub/stage.cuh", "#include \"../plain.h\"\nextern __shared__ float stage[];\n");
    file("src/plain.h", "int plain();\n");
    // No include folders are given, so each quoted header has to be found beside the file that
    // includes it.
    const auto t = vedariv::front_end::translate_unit(cu, {}, (root_ / "out").string());
    ASSERT_TRUE(t.errors.empty()) << t.errors.front().where.message;
    // plain.h is included three times, once as "../plain.h", yet is listed once under its plain
    // full path. It counts as a dependency although it is not translated; <vector> is not listed.
    EXPECT_EQ(t.dependencies, (std::vector<std::string>{cu, path("src/kernels.cuh"), path("src/plain.h"),
                                                        path("src/sub/stage.cuh")}));
    // The .cu names the translated header's copy; the plain one stays.
    EXPECT_NE(t.text.find("#line 1 \"" + cu + "\"\n#include \"" + copy("src/kernels.cuh") +
                          "\"\n#include \"plain.h\"\n#include <vector>\n"),
              std::string::npos)
        << t.text;
    // kernels.cuh holds a launch and stage.cuh a shared declaration. plain.h has neither and gets
    // no copy.
    ASSERT_EQ(t.headers.size(), 2u);
    const auto* kernels = header_of(t, path("src/kernels.cuh"));
    ASSERT_NE(kernels, nullptr);
    EXPECT_EQ(kernels->copy, copy("src/kernels.cuh"));
    // In a copy, the headers beside the original by their full paths; each
    // line where it was, after the marker.
    const std::string kernels_head = "#line 1 \"" + path("src/kernels.cuh") + "\"\n#include \"" + path("src/plain.h") +
                                     "\"\n#include \"" + copy("src/sub/stage.cuh") + "\"\n";
    // The copy lies in another folder than its original, so a relative "plain.h" would be looked
    // for beside the copy and missed.
    EXPECT_EQ(kernels->text.substr(0, kernels_head.size()), kernels_head);
    EXPECT_NE(kernels->text.find("\n  " + site("k") + "k" + thunk("k") + "1, 2)(p); }\n"), std::string::npos)
        << kernels->text;
    // The header's own five lines and the marker before them.
    EXPECT_EQ(std::count(kernels->text.begin(), kernels->text.end(), '\n'), 6);
    const auto* stage = header_of(t, path("src/sub/stage.cuh"));
    ASSERT_NE(stage, nullptr);
    EXPECT_EQ(stage->text, "#line 1 \"" + path("src/sub/stage.cuh") + "\"\n#include \"" + path("src/plain.h") +
                               "\"\n" + shared("float", "stage") + "\n");
}

TEST_F(header_tree, looks_in_the_users_include_folders_but_not_the_platforms) {
    const std::string cu = file("a/main.cu", "#include \"k.cuh\"\n#include \"cuda_check.h\"\n");
    // The header is not beside a/main.cu, so only the include folder inc can supply it.
    file("inc/k.cuh", "void f() { k<<<1, 1>>>(); }\n");
    // A folder with the toolkit's header in it: its files are never read.
    file("toolkit/cuda_runtime.h", "");
    file("toolkit/cuda_check.h", "void g() { k<<<1, 1>>>(); }\n");
    // The toolkit's folder comes first in the list, so passing it over must not end the search
    // before inc is reached.
    const auto t = vedariv::front_end::translate_unit(cu, {path("toolkit"), path("inc")}, (root_ / "out").string());
    ASSERT_TRUE(t.errors.empty());
    // cuda_check.h holds a launch as well and would make a second entry if it were read.
    ASSERT_EQ(t.headers.size(), 1u);
    EXPECT_EQ(t.headers.front().source, path("inc/k.cuh"));
    EXPECT_NE(t.text.find("#include \"" + copy("inc/k.cuh") + "\"\n#include \"cuda_check.h\"\n"), std::string::npos);
}

TEST_F(header_tree, an_error_in_a_header_names_the_header_and_its_line) {
    const std::string cu = file("main.cu", "#include \"bad.cuh\"\nint x;\n");
    file("bad.cuh", "void f() {\n  k<<<1, 1>>(p);\n}\n");
    const auto t = vedariv::front_end::translate_unit(cu, {}, (root_ / "out").string());
    ASSERT_EQ(t.errors.size(), 1u);
    EXPECT_EQ(t.errors.front().path, path("bad.cuh"));
    EXPECT_EQ(t.errors.front().where.line, 2);
    EXPECT_NE(t.errors.front().where.message.find("no '>>>' closes"), std::string::npos);
}

TEST_F(header_tree, a_header_that_includes_itself_is_read_once) {
    const std::string cu = file("main.cu", "#include \"a.cuh\"\n");
    file("a.cuh", "#pragma once\n#include \"b.cuh\"\n");
    file("b.cuh", "#pragma once\n#include \"a.cuh\"\nvoid f() { k<<<1, 1>>>(); }\n");
    const auto t = vedariv::front_end::translate_unit(cu, {}, (root_ / "out").string());
    ASSERT_TRUE(t.errors.empty());
    EXPECT_EQ(t.dependencies.size(), 3u);
    // a.cuh has no CUDA form of its own but still needs a copy, because its #include must name the
    // copy of b.cuh, which holds the launch.
    ASSERT_EQ(t.headers.size(), 2u);
    // The circle closes on the copies: b.cuh includes the copy of a.cuh, not the original,
    // although a.cuh qualifies only through b.cuh.
    EXPECT_NE(header_of(t, path("b.cuh"))->text.find("#include \"" + copy("a.cuh") + "\""), std::string::npos);
}

}  // namespace
