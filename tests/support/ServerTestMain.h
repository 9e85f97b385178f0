#pragma once

// The server's test programs run on the event loop the server runs on.
#include "CEpollDispatcher.h"

#include <QCoreApplication>
#include <QtTest/QTest>

#define KAVLINK_SERVER_TEST_MAIN(TestObject)                                                       \
    QTEST_MAIN_WRAPPER(TestObject, QCoreApplication::setEventDispatcher(new CEpollDispatcher);     \
                       QTEST_QAPP_SETUP(QCoreApplication))
