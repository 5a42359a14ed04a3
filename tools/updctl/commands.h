// The sub-commands of updctl; each answers an exit status (exit_status.h).
#ifndef UPDCTL_COMMANDS_H
#define UPDCTL_COMMANDS_H

namespace updctl {

// argv[0] is the command name itself.
int publish_command(int argc, char **argv);
int keygen_command(int argc, char **argv);
int update_command(int argc, char **argv);
int loop_command(int argc, char **argv);
int get_command(int argc, char **argv);
int check_command(int argc, char **argv);
int status_command(int argc, char **argv);

}  // namespace updctl

#endif
