# Scripted fakes of the provider interface for the account tasks, the sync cycle and task
# execution.
list(APPEND testing_sources fake_mail_provider.cpp)
