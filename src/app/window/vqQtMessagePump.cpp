/*
 * Delivers waiting Qt events but leaves user input queued for later.
 */
#include "app/window/vqQtMessagePump.h"

#include <QCoreApplication>

void TvqQtMessagePump::ProcessMessages() {
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}
