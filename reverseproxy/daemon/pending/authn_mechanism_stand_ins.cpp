#include "reverseproxy/daemon/pending/authn_mechanism_stand_ins.h"

void su_end_switch(VXCredsCacheEntry*, VXCredsCacheEntry** restored, unsigned long* status) {
    if (restored != nullptr) {
        *restored = nullptr;
    }
    *status = 0;
}
