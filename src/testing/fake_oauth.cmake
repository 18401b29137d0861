# The fake Google and Microsoft sign-in endpoints (token exchange with PKCE, identity
# lookups) behind the in-process HTTPS service.
list(APPEND testing_sources fake_oauth.cpp)
list(APPEND testing_deps orlin_auth)
