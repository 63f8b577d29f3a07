all1 <- scan("single.uve")
ye <- matrix(all1, ncol=2, byrow=T)
plot(ye)
hist(ye[,2])
