// cpp_app STATUS [ARG...]: workers add up through a mailbox what the
// arguments say; the sum and the first line of standard input go to
// standard output, a note to standard error, and the program ends with
// STATUS.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <kel.h>

namespace {

kel_mailbox_t results;

void square(void *parameter)
{
    auto n = reinterpret_cast<kel_ubase_t>(parameter);
    kel_mb_send(results, n * n);
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string_view> args(argv + 1, argv + argc);
    results = kel_mb_create("results", 8, KEL_IPC_FLAG_FIFO);
    if (results == nullptr)
        return 100;

    for (kel_ubase_t n = 1; n <= 3; n++) {
        kel_thread_t t = kel_thread_create("square", square, reinterpret_cast<void *>(n), 8192, 10, 10);
        if (t == nullptr || kel_thread_startup(t) != KEL_OK)
            return 101;
    }
    kel_ubase_t sum = 0;
    for (int i = 0; i < 3; i++) {
        kel_ubase_t value = 0;
        if (kel_mb_recv(results, &value, KEL_WAIT_FOREVER) != KEL_OK)
            return 102;
        sum += value;
    }
    kel_mb_delete(results);

    std::string line;
    for (int c; (c = std::getchar()) != EOF && c != '\n';)
        line.push_back(static_cast<char>(c));
    std::printf("squares: %lu\nline: %s\n", static_cast<unsigned long>(sum), line.c_str());
    for (std::size_t i = 0; i < args.size(); i++)
        std::printf("arg %zu: %.*s\n", i + 1, static_cast<int>(args[i].size()), args[i].data());
    std::fprintf(stderr, "cpp_app: done\n");
    return args.empty() ? 0 : std::atoi(std::string(args[0]).c_str());
}
