// The least a daemon on xmlrpc-c's Abyss server can cost: one "ping" method,
// the daemon's server options, nothing else. The benchmark measures the
// daemon's "ping" against this.
//
//   grenlow_bench_bare_server [PORT]   (default 12346)
#include <cstdlib>
#include <iostream>
#include <string>

#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/registry.hpp>
#include <xmlrpc-c/server_abyss.hpp>

namespace {

class PingMethod : public xmlrpc_c::method {
public:
    PingMethod() {
        this->_signature = "n:";
        this->_help = "Ping the XML-RPC server.";
    }
    void execute(const xmlrpc_c::paramList& paramList, xmlrpc_c::value* const retvalP) override {
        paramList.verifyEnd(0);
        *retvalP = xmlrpc_c::value_int(0);
    }
};

// The daemon's connection limits, so only the method table differs.
const unsigned int MAX_CONNECTIONS = 100;

}  // namespace

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 12346;
    try {
        xmlrpc_c::registry registry;
        registry.addMethod("ping", xmlrpc_c::methodPtr(new PingMethod));
        xmlrpc_c::serverAbyss::constrOpt options;
        options.registryP(&registry).portNumber(port).maxConn(MAX_CONNECTIONS).maxConnBacklog(MAX_CONNECTIONS);
        xmlrpc_c::serverAbyss server(options);
        std::cout << "READY " << port << std::endl;
        server.run();
    } catch (const std::exception& e) {
        std::cerr << "bare server: " << e.what() << std::endl;
        return 1;
    }
    return 1;
}
