// Measures request latency over loopback: for each path, N sequential requests on one
// keep-alive connection; prints p50 and p99 in milliseconds.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

// Takes each argument from the fifth on apart into label, method, path and body, then sends that
// request N times through one shared client. Only the call itself lies between the two clock
// readings. The first answer that is missing or not 200 ends the whole run with status 1, so later
// requests are not measured.
int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: latency PORT KEY TOKEN N LABEL=METHOD:PATH[:BODY]...\n");
        return 2;
    }
    int port = std::stoi(argv[1]);
    std::string key = argv[2], token = argv[3];
    int n = std::stoi(argv[4]);
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    // Paths go out as typed, so an argument must already carry its percent escapes.
    client.set_url_encode(false);
    client.set_tcp_nodelay(true);
    httplib::Headers headers = {{"apikey", key}, {"Authorization", "Bearer " + token}};
    for (int a = 5; a < argc; ++a) {
        std::string request = argv[a];
        auto eq = request.find('=');
        // In list=POST:/rpc/x:{"a":1} the first colon after the equals sign ends the method and
        // the next one ends the path. Later colons stay in the body.
        auto c1 = request.find(':', eq);
        auto c2 = request.find(':', c1 + 1);
        std::string label = request.substr(0, eq);
        std::string method = request.substr(eq + 1, c1 - eq - 1);
        std::string path = request.substr(c1 + 1, c2 == std::string::npos ? c2 : c2 - c1 - 1);
        std::string body = c2 == std::string::npos ? "{}" : request.substr(c2 + 1);
        std::vector<double> ms;
        size_t rows = 0;
        for (int i = 0; i < n; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            auto r = method == "GET" ? client.Get(path, headers)
                                     : client.Post(path, headers, body, "application/json");
            auto t1 = std::chrono::steady_clock::now();
            if (!r || r->status != 200) {
                std::fprintf(stderr, "%s failed: %d %s\n", label.c_str(), r ? r->status : -1,
                             r ? r->body.c_str() : "");
                return 1;
            }
            // Counts opening braces, which equals the rows only while rows hold no nested objects.
            rows = std::count(r->body.begin(), r->body.end(), '{');
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
        std::sort(ms.begin(), ms.end());
        // Needs the sorted times: with 50 of them, p50 reads index 25 and p99 index 49.
        auto pct = [&](double p) { return ms[std::min(ms.size() - 1, size_t(p * ms.size()))]; };
        std::printf("%-12s p50 %7.2f ms  p99 %7.2f ms  (%zu rows per answer)\n", label.c_str(),
                    pct(0.50), pct(0.99), rows);
        std::printf("%s_p50=%.2f %s_p99=%.2f\n", label.c_str(), pct(0.50), label.c_str(),
                    pct(0.99));
    }
    return 0;
}
