/*
 * Builds the fatal-error caption and body in Chinese or English. The body is a heading line, the
 * error text, a blank line and where to find the log.
 */
#include "main/fatal_error.hpp"

namespace kestrin::app {

FatalErrorText fatal_error_text(state::UiLanguage lang, const Error& error) {
  const bool zh = lang == state::UiLanguage::chinese;
  FatalErrorText t;
  t.caption = zh ? "Kestrin 启动失败" : "Kestrin failed to start";
  t.body = zh ? "Windows Agent 启动失败：" : "Windows Agent failed to start:";
  t.body += '\n';
  t.body += error.to_string();
  t.body += "\n\n";
  t.body += zh ? "请查看日志：%ProgramData%\\Kestrin\\logs\\agent.log" : "Check logs at: %ProgramData%\\Kestrin\\logs\\agent.log";
  return t;
}

}  // namespace kestrin::app
