/*
 * Passes the command line to gtw_iis_ls and exits with its status.
 */
#include "webplugin/proxy/adminsvc/iis/iis_ls.h"

int main(int argc, char** argv) {
    return gtw_iis_ls(argc, argv);
}
