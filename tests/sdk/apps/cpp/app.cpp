// SPDX-License-Identifier: Apache-2.0
// cpp_app STATUS [ARG...]: three kel::threads post squares to a kel::mailbox
// and are joined; the sum and the first line of standard input go to
// standard output, the arguments too, a note to standard error, and the
// program ends with STATUS. Built on kel.hpp from the installed tree.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <kel.hpp>

int main(int argc, char **argv)
{
    std::vector<std::string_view> args(argv + 1, argv + argc);
    kel::mailbox results(8, "results");

    std::vector<kel::thread> workers;
    for (kel_uint32_t n = 1; n <= 3; n++)
        workers.emplace_back("square", [n, &results] { results.send(n * n); });
    for (auto &worker : workers) {
        if (!worker)
            return 101;
        worker.join();
    }
    kel_uint32_t sum = 0;
    for (int i = 0; i < 3; i++) {
        auto value = results.receive_for(kel::forever);
        if (!value)
            return 102;
        sum += *value;
    }

    std::string line;
    for (int c; (c = std::getchar()) != EOF && c != '\n';)
        line.push_back(static_cast<char>(c));
    std::printf("squares: %lu\nline: %s\n", static_cast<unsigned long>(sum), line.c_str());
    for (std::size_t i = 0; i < args.size(); i++)
        std::printf("arg %zu: %.*s\n", i + 1, static_cast<int>(args[i].size()), args[i].data());
    std::fprintf(stderr, "cpp_app: done\n");
    return args.empty() ? 0 : std::atoi(std::string(args[0]).c_str());
}
