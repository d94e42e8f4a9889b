// The front end's rewrite of .cu text (tools/nvcc/translate.hpp), on a
// table of snippets: what each CUDA form becomes, what is left alone, and
// the line of the one error a form it cannot read gives.
#include "translate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using vedariv::front_end::rewrite;

const std::string site = "::vedariv::host_runtime::detail::make_launch_site(";
std::string thunk(const std::string& kernel) {
    return ", [=](auto... ruvovera3_given) { " + kernel + "(ruvovera3_given...); }).config(";
}
// At namespace scope, and in a function.
std::string shared(const std::string& type, const std::string& name) {
    return "[[maybe_unused]] constexpr ::vedariv::host_runtime::detail::dynamic_shared<" + type + "> " + name + "{};";
}
std::string local_shared(const std::string& type, const std::string& name) {
    return "[[maybe_unused]] " + type + "* const " + name + " = static_cast<" + type +
           "*>(::vedariv::host_runtime::detail::dynamic_shared_memory());";
}

struct rewrite_case {
    const char* name;
    std::string source;
    std::string expected;
};

TEST(front_end_translate, rewrites_each_form_in_place) {
    const rewrite_case cases[] = {
        {"launch", "k<<<g, b>>>(x, y);", site + "k" + thunk("k") + "g, b)(x, y);"},
        {"four_arguments", "k<<<g, b, n * 4, s>>>();", site + "k" + thunk("k") + "g, b, n * 4, s)();"},
        {"qualified_template_instance", "ns::k<float, 256><<<1, 2>>>(p);",
         site + "ns::k<float, 256>" + thunk("ns::k<float, 256>") + "1, 2)(p);"},
        {"dependent_template", "ns::template k<T><<<1, 2>>>(p);",
         site + "ns::template k<T>" + thunk("ns::template k<T>") + "1, 2)(p);"},
        {"through_a_pointer", "(*fp)<<<1, 2>>>(0);", site + "(*fp)" + thunk("(*fp)") + "1, 2)(0);"},
        {"member_and_subscript", "t.kernels[i]<<<1, 2>>>(0);",
         site + "t.kernels[i]" + thunk("t.kernels[i]") + "1, 2)(0);"},
        {"after_a_condition", "if (ok) k<<<1, 2>>>(p);", "if (ok) " + site + "k" + thunk("k") + "1, 2)(p);"},
        {"pointer_after_a_condition", "if (ok) (*fp)<<<1, 2>>>(p);",
         "if (ok) " + site + "(*fp)" + thunk("(*fp)") + "1, 2)(p);"},
        {"inside_an_argument", "check((k<<<1, 2>>>(p), e));", "check((" + site + "k" + thunk("k") + "1, 2)(p), e));"},
        {"shape_with_brackets", "k<<<dim3(n / 2, 2), f(a, b)>>>(p);",
         site + "k" + thunk("k") + "dim3(n / 2, 2), f(a, b))(p);"},
        {"macro_body", "#define L(kern, n) kern<<<n, 32>>>(p)\nL(k, 4);",
         "#define L(kern, n) " + site + "kern" + thunk("kern") + "n, 32)(p)\nL(k, 4);"},
        {"continued_macro_body", "#define L(n) \\\n  k<<<n, 32>>>(p)\n",
         "#define L(n) \\\n  " + site + "k" + thunk("k") + "n, 32)(p)\n"},
        {"kernel_over_two_lines", "ns::\nk<<<1, 2>>>(p);\nnext;", site + "ns::\nk" + thunk("ns:: k") + "1, 2)(p);\nnext;"},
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
        ASSERT_TRUE(t.errors.empty()) << c.name << ": " << t.errors.front().message;
        EXPECT_EQ(t.text, c.expected) << c.name;
        EXPECT_EQ(std::count(t.text.begin(), t.text.end(), '\n'), std::count(c.source.begin(), c.source.end(), '\n'))
            << c.name << ": lines moved";
    }
}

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
        ASSERT_EQ(t.errors.size(), 1u) << c.name;
        EXPECT_EQ(t.errors.front().line, c.line) << c.name;
        EXPECT_NE(t.errors.front().message.find(c.says), std::string::npos) << c.name << ": " << t.errors.front().message;
    }
}

TEST(front_end_translate, names_the_file_in_a_line_marker_after_the_includes) {
    const auto t = vedariv::front_end::translate("k<<<1, 1>>>();\n", "/src/a \"b\".cu");
    ASSERT_TRUE(t.errors.empty());
    const std::string marker = "#line 1 \"/src/a \\\"b\\\".cu\"\n";
    const auto at = t.text.find(marker);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(std::count(t.text.begin(), t.text.begin() + at, '\n'), 2);
    EXPECT_EQ(t.text.substr(at + marker.size()), rewrite("k<<<1, 1>>>();\n").text);
}

}  // namespace
