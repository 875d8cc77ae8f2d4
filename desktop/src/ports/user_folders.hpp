#pragma once
// The user's folders as the desktop session reports them.
#include <string>

namespace kiv::ports {

// The user's data folder ($XDG_DATA_HOME when set, else ~/.local/share);
// empty when the session cannot tell.
std::string user_data_folder();

// The home folder of the user's account ($HOME, else the account's entry).
std::string home_folder();

}  // namespace kiv::ports
