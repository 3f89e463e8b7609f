/*
 * Failed logins of the web view, counted per client address, so that
 * guessing passwords is slow and costs the service few hashes.
 */
#ifndef LOGIN_THROTTLE_H
#define LOGIN_THROTTLE_H

int login_throttled(const char *peer, long long now);
void login_failed(const char *peer, long long now);

#endif
